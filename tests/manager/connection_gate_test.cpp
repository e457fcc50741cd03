// Which connection a full gate gives up for a newcomer, step by step on a small gate: only one
// still waiting for a header, only one of another source, the one that has waited longest.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "manager/connection_gate.hpp"

namespace tavrin {
namespace {

// A gate of four places, two per source, whose connections are named; `evicted` lists the names
// whose place a newcomer took, in order.
struct Gate {
  std::shared_ptr<ConnectionGate> gate = ConnectionGate::make({.total = 4, .perSource = 2});
  std::map<std::string, ConnectionGate::Place> places;
  std::vector<std::string> evicted;

  bool enter(const std::string& name, const std::string& source) {
    auto place = gate->enter(source, [this, name] {
      evicted.push_back(name);
      places.erase(name);
    });
    if (!place) return false;
    places.emplace(name, std::move(*place));
    return true;
  }
};

TEST(ConnectionGate, AFullGateGivesUpTheLongestWaitingConnectionOfAnotherSource) {
  Gate g;
  ASSERT_TRUE(g.enter("a1", "A"));
  ASSERT_TRUE(g.enter("b1", "B"));
  ASSERT_TRUE(g.enter("a2", "A"));
  ASSERT_TRUE(g.enter("b2", "B"));
  g.places.at("b1").awaitingHeader(false);  // b1 is being served
  struct Step {
    const char* what;
    std::vector<const char*> served;  // connections that read a whole header before the step
    const char* name;
    const char* source;
    bool admitted;
    std::vector<std::string> evictedSoFar;
  };
  const std::vector<Step> steps{
      {"a source at its share is refused, though there are places to take", {}, "a3", "A", false, {}},
      {"a newcomer takes the longest waiting, a1 (b1 is served)", {}, "c1", "C", true, {"a1"}},
      {"the next is a2", {}, "c2", "C", true, {"a1", "a2"}},
      {"then b2, before the younger c1 and c2", {}, "d1", "D", true, {"a1", "a2", "b2"}},
      {"a source's own waiting connection is never given up for it", {"c1", "c2"}, "d2", "D", false,
       {"a1", "a2", "b2"}},
      {"but for another source", {}, "e1", "E", true, {"a1", "a2", "b2", "d1"}},
  };
  for (const Step& step : steps) {
    for (const char* name : step.served) g.places.at(name).awaitingHeader(false);
    EXPECT_EQ(g.enter(step.name, step.source), step.admitted) << step.what;
    EXPECT_EQ(g.evicted, step.evictedSoFar) << step.what;
  }
  EXPECT_EQ(g.places.size(), 4u);
}

TEST(ConnectionGate, AKeptConnectionWaitingForItsNextHeaderQueuesAnew) {
  Gate g;
  for (auto [name, source] : {std::pair{"a1", "A"}, {"b1", "B"}, {"a2", "A"}, {"b2", "B"}}) {
    ASSERT_TRUE(g.enter(name, source));
  }
  for (const char* name : {"a1", "b1", "a2", "b2"}) g.places.at(name).awaitingHeader(false);
  ASSERT_FALSE(g.enter("c1", "C"));  // every connection served: nothing to take
  g.places.at("b2").awaitingHeader(true);
  g.places.at("a1").awaitingHeader(true);  // began its next header last
  ASSERT_TRUE(g.enter("c1", "C"));
  EXPECT_EQ(g.evicted, std::vector<std::string>{"b2"});
  // A place given back is free again for anyone.
  g.places.erase("b1");
  EXPECT_TRUE(g.enter("c2", "C"));
  EXPECT_EQ(g.evicted, std::vector<std::string>{"b2"});
}

}  // namespace
}  // namespace tavrin
