// The places of opening connections: a source's share, who makes room when all are taken, what an
// evicted place's owner may still do, and the one report an episode gets; and that a few sources
// taking turns at a full door never push out a client holding fewer places than they do.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engines/common/pending_limit.hpp"

namespace tavrin::engines {
namespace {

struct Recorder {
  std::vector<std::string> evicted;
  std::vector<std::pair<PendingLimit::Event, std::string>> reports;
};

class PendingLimitTest : public ::testing::Test {
 protected:
  std::shared_ptr<PendingLimit> limit = PendingLimit::make({2, 4}, [this](PendingLimit::Event event, const std::string& group) {
    seen.reports.emplace_back(event, group);
  });
  Recorder seen;

  PendingLimit::Place enter(const std::string& group, const std::string& name, bool capped = true) {
    return limit->enter(group, [this, name] { seen.evicted.push_back(name); }, capped);
  }
};

TEST_F(PendingLimitTest, ASourceHoldsItsShareAndGivingAPlaceUpLetsTheNextIn) {
  auto a1 = enter("a", "a1"), a2 = enter("a", "a2");
  EXPECT_TRUE(a1 && a2);
  EXPECT_FALSE(enter("a", "a3"));
  EXPECT_FALSE(enter("a", "a4"));
  EXPECT_TRUE(enter("b", "b1"));  // another source, and b1's place is free again at once
  a1.leave();
  EXPECT_TRUE(enter("a", "a5"));
  EXPECT_EQ(limit->takenBy("a"), 1u);  // a2; a5 left as it went
  ASSERT_EQ(seen.reports.size(), 1u);  // one episode, however many refusals
  EXPECT_EQ(seen.reports[0], std::make_pair(PendingLimit::Event::perSourceRefused, std::string("a")));
  EXPECT_TRUE(seen.evicted.empty());
}

TEST_F(PendingLimitTest, WhenFullTheOldestPlaceOfTheSourceHoldingTheMostMakesRoom) {
  auto b1 = enter("b", "b1");
  auto a1 = enter("a", "a1");
  auto a2 = enter("a", "a2");
  auto c1 = enter("c", "c1");
  auto d1 = enter("d", "d1");  // full: "a" holds the most, a1 is its oldest
  EXPECT_TRUE(d1);
  EXPECT_EQ(seen.evicted, std::vector<std::string>{"a1"});
  EXPECT_EQ(limit->taken(), 4u);
  a1.leave();  // the evicted connection ends: its place is d1's, and stays taken
  EXPECT_EQ(limit->taken(), 4u);
  auto e1 = enter("e", "e1");  // every source holds one now: the oldest of all goes
  EXPECT_EQ(seen.evicted, (std::vector<std::string>{"a1", "b1"}));
  ASSERT_EQ(seen.reports.size(), 1u);
  EXPECT_EQ(seen.reports[0], std::make_pair(PendingLimit::Event::evicted, std::string("a")));
}

TEST_F(PendingLimitTest, AnUncappedSourceIsHeldOnlyToTheTotal) {
  std::vector<PendingLimit::Place> local;
  for (int i = 0; i < 4; ++i) local.push_back(enter("127.0.0.1", "l" + std::to_string(i), false));
  for (auto& place : local) EXPECT_TRUE(place);
  EXPECT_TRUE(seen.evicted.empty());
  auto outsider = enter("x", "x1");  // room is made from the largest source: the local one
  EXPECT_TRUE(outsider);
  EXPECT_EQ(seen.evicted, std::vector<std::string>{"l0"});
}

TEST(PendingLimit, ACrowdThatGoesIsReportedOnceAsDrained) {
  int drained = 0;
  auto limit = PendingLimit::make({64, 128}, {}, [&drained] { ++drained; });
  std::vector<PendingLimit::Place> crowd;
  for (int i = 0; i < 31; ++i) crowd.push_back(limit->enter("s" + std::to_string(i), nullptr));
  crowd.clear();
  EXPECT_EQ(drained, 0);  // never a quarter of the total
  for (int i = 0; i < 32; ++i) crowd.push_back(limit->enter("s" + std::to_string(i), nullptr));
  crowd.resize(3);
  EXPECT_EQ(drained, 0);  // three are more than a sixty-fourth
  crowd.resize(2);
  EXPECT_EQ(drained, 1);
  crowd.clear();
  EXPECT_EQ(drained, 1);  // once per crowd
}

// Places full of sources that each knock again at once, never finishing: a client still opening
// all through keeps its place.
TEST(PendingLimitChurn, SourcesTakingTurnsNeverPushOutAClientHoldingLess) {
  struct Case {
    PendingLimit::Limits limits;
    int sources;
  };
  const Case cases[] = {
      {{16, 32}, 2},
      {{16, 32}, 8},
      {{16, 256}, 24},  // the entry's ClientHello places
  };
  for (const auto [limits, sources] : cases) {
    SCOPED_TRACE(std::to_string(sources) + " sources, " + std::to_string(limits.total) + " places");
    auto limit = PendingLimit::make(limits);
    std::map<std::uint64_t, PendingLimit::Place> crowd;
    std::uint64_t next = 0;
    auto knock = [&](int source) {
      const std::uint64_t id = next++;
      auto place = limit->enter("S" + std::to_string(source), [&crowd, id] { crowd.erase(id); });
      if (place) crowd.emplace(id, std::move(place));
    };
    for (int i = 0; i < 16 * sources; ++i) knock(i % sources);
    ASSERT_EQ(limit->taken(), limits.total);
    bool clientEvicted = false;
    auto client = limit->enter("C", [&clientEvicted] { clientEvicted = true; });
    ASSERT_TRUE(client);
    for (int i = 0; i < 20000 && !clientEvicted; ++i) knock(i % sources);
    EXPECT_FALSE(clientEvicted);
    EXPECT_EQ(limit->takenBy("C"), 1u);
  }
}

}  // namespace
}  // namespace tavrin::engines
