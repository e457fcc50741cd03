// The shared token bucket against a clock the test moves: an idle user's burst goes at once,
// after it the bytes wait their time at the rate, several takers are served in turn, and time
// spent idle banks no more than the burst.
#include <gtest/gtest.h>

#include <thread>

#include "engines/proxy/bounds/rate_bucket.hpp"

namespace tavrin::proxy {
namespace {

using std::chrono::milliseconds;
using Clock = RateBucket::Clock;

TEST(RateBucket, TakersWaitTheirBytesTimeAtTheRate) {
  constexpr std::uint64_t rate = 100000;  // bytes a second: 10 000 bytes are 100 ms
  struct Take {
    int atMs;
    std::uint64_t bytes;
    int waitMs;
  };
  struct Case {
    std::string name;
    std::vector<Take> takes;
  };
  const std::vector<Case> cases{
      {"an idle user's burst goes at once", {{0, 10000, 0}}},
      {"past the burst, the rest waits", {{0, 30000, 200}}},
      {"back to back, each waits its turn", {{0, 10000, 0}, {0, 10000, 100}, {0, 10000, 200}}},
      {"a wait that has passed is paid", {{0, 20000, 100}, {100, 10000, 100}, {300, 10000, 0}}},
      {"idle time banks only the burst", {{0, 10000, 0}, {5000, 10000, 0}, {5000, 10000, 100}}},
  };
  const Clock::time_point start = Clock::now();
  for (const Case& c : cases) {
    RateBucket bucket;
    for (std::size_t i = 0; i < c.takes.size(); ++i) {
      const Take& t = c.takes[i];
      const auto wait = bucket.take(t.bytes, rate, start + milliseconds(t.atMs));
      EXPECT_EQ(std::chrono::round<milliseconds>(wait).count(), t.waitMs) << c.name << ", take " << i;
    }
  }
}

// Takers on many threads at once: the waits they are given add up to the bytes' time at the
// rate, as if one taker had taken them all, so none is lost to a race.
TEST(RateBucket, TakersOnManyThreadsShareOneRate) {
  constexpr std::uint64_t rate = 1000000;
  constexpr int threads = 4, takes = 1000, bytes = 1000;  // 4 s of bytes, taken at one instant
  RateBucket bucket;
  const Clock::time_point now = Clock::now();
  std::vector<Clock::duration> longest(threads);
  std::vector<std::thread> takers;
  for (int t = 0; t < threads; ++t) {
    takers.emplace_back([&, t] {
      for (int i = 0; i < takes; ++i) longest[t] = std::max(longest[t], bucket.take(bytes, rate, now));
    });
  }
  for (auto& t : takers) t.join();
  const auto last = *std::max_element(longest.begin(), longest.end());
  EXPECT_EQ(std::chrono::round<milliseconds>(last).count(), 4000 - RateBucket::burst.count());
}

}  // namespace
}  // namespace tavrin::proxy
