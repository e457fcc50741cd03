// Which connection a full gate gives up for a newcomer, step by step on a small gate: only one
// still waiting for a header, only one of a source holding more than the newcomer's, of those
// the source holding the most, and its connection that has waited longest. And a few sources
// taking turns at a full gate never push out a client that holds less than they do.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "manager/http/connection_gate.hpp"

namespace tavrin {
namespace {

// A gate of four places, two per source, whose connections are named; `evicted` lists the names
// whose place a newcomer took, in order.
struct Gate {
  std::shared_ptr<ConnectionGate> gate;
  explicit Gate(ConnectionGate::Limits limits = {.total = 4, .perSource = 2}) : gate(ConnectionGate::make(limits)) {}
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

TEST(ConnectionGate, AFullGateGivesUpTheLongestWaitingConnectionOfTheSourceHoldingTheMost) {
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
      {"of A and B, who hold the most, the longest waiting goes: a1 (b1 is served)", {}, "c1", "C", true, {"a1"}},
      {"C holds one: only B holds more, and its b2 goes rather than A's longer waiting a2", {}, "c2", "C", true,
       {"a1", "b2"}},
      {"C holds the most now: its c1 goes", {}, "d1", "D", true, {"a1", "b2", "c1"}},
      {"no source holds more than D's one: D is refused", {}, "d2", "D", false, {"a1", "b2", "c1"}},
      {"a source holding none takes from any; a2 is served, so c2 goes", {"a2"}, "e1", "E", true,
       {"a1", "b2", "c1", "c2"}},
  };
  for (const Step& step : steps) {
    for (const char* name : step.served) g.places.at(name).awaitingHeader(false);
    EXPECT_EQ(g.enter(step.name, step.source), step.admitted) << step.what;
    EXPECT_EQ(g.evicted, step.evictedSoFar) << step.what;
  }
  EXPECT_EQ(g.places.size(), 4u);
}

// The manager's gate (32 places, 16 a source) full of sources that take turns, each always
// knocking again, none ever finishing a header: a client that waits for its header all through
// keeps its place, and a newcomer from elsewhere always gets one.
TEST(ConnectionGate, SourcesTakingTurnsNeverPushOutAClientHoldingLess) {
  for (int sources : {2, 8}) {
    SCOPED_TRACE(std::to_string(sources) + " sources");
    Gate g({.total = 32, .perSource = 16});
    int admitted = 0;
    for (int i = 0; i < 32 * sources; ++i) admitted += g.enter("s" + std::to_string(i), "S" + std::to_string(i % sources));
    ASSERT_EQ(admitted, 32);
    ASSERT_TRUE(g.enter("client", "C"));
    for (int i = 0; i < 20000; ++i) {
      (void)g.enter("s" + std::to_string(32 * sources + i), "S" + std::to_string(i % sources));
      if (i % 1000 == 999) {
        const std::string name = "visitor" + std::to_string(i);
        ASSERT_TRUE(g.enter(name, "V")) << i;
        g.places.erase(name);  // served and gone
      }
      ASSERT_TRUE(g.places.contains("client")) << "pushed out after " << i << " turns";
    }
  }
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
