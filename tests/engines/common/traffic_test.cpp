#include "engines/common/traffic.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavrin::engines {
namespace {

// Each reactor's thread writes its own cell while connections served on no reactor (handed over
// where a socket cannot change threads) write the row's shared cell from several threads at once:
// the reading adds up every byte and connection of both kinds.
TEST(TrafficTable, ConnectionsOnNoReactorCountFromManyThreadsWithoutLosingAny) {
  constexpr std::size_t kReactors = 2;
  constexpr std::size_t kOffReactorThreads = 4;
  constexpr std::uint64_t kRounds = 200000;
  TrafficTable table(2, kReactors);
  std::vector<std::thread> threads;
  for (std::size_t r = 0; r < kReactors; ++r) {
    threads.emplace_back([&table, r] {
      for (std::uint64_t i = 0; i < kRounds; ++i) {
        TrafficCell& cell = table.cell(r, 1);
        const OpenTraffic open(cell);
        cell.up.add(3);
        cell.down.add(5);
      }
    });
  }
  for (std::size_t t = 0; t < kOffReactorThreads; ++t) {
    threads.emplace_back([&table] {
      for (std::uint64_t i = 0; i < kRounds; ++i) {
        TrafficCell& cell = table.cell(kReactors, 1);
        const OpenTraffic open(cell);
        cell.up.add(1);
        cell.down.add(2);
        cell.refused.add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const TrafficTotals row = table.sum(1);
  constexpr std::uint64_t kOwn = kReactors * kRounds;
  constexpr std::uint64_t kOff = kOffReactorThreads * kRounds;
  EXPECT_EQ(row.up, 3 * kOwn + kOff);
  EXPECT_EQ(row.down, 5 * kOwn + 2 * kOff);
  EXPECT_EQ(row.opened, kOwn + kOff);
  EXPECT_EQ(row.open, 0u);
  EXPECT_EQ(row.refused, kOff);
  const TrafficTotals other = table.sum(0);
  EXPECT_EQ(other.up + other.down + other.opened + other.refused, 0u);
}

}  // namespace
}  // namespace tavrin::engines
