// The engines' one task group on two running reactors: cancelling a scope ends that scope's tasks
// wherever they wait and leaves the others running; closing ends every task, runs the stop
// actions and refuses newcomers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engines/common/reactors.hpp"
#include "engines/common/task_group.hpp"

namespace tavrin::engines {
namespace {

using namespace std::chrono_literals;

// Waits on a timer far longer than any test; counts itself out however it ends.
Task<void> waitLong(std::atomic<int>& ended) {
  struct Count {
    std::atomic<int>& n;
    ~Count() { ++n; }
  } count{ended};
  asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
  co_await timer.async_wait(asio::use_awaitable);
}

bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(TaskGroup, CancellingAScopeEndsItsTasksOnlyAndClosingEndsTheRest) {
  Reactors reactors(2);
  reactors.start();
  TaskGroup group;
  std::atomic<int> scopeOne{0}, scopeTwo{0}, unscoped{0}, stops{0};
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(group.spawn(reactors.executor(i % 2), waitLong(scopeOne), {}, 1));
    ASSERT_TRUE(group.spawn(reactors.executor(i % 2), waitLong(scopeTwo), {}, 2));
    ASSERT_TRUE(group.spawn(reactors.executor(i % 2), waitLong(unscoped), [&stops] { ++stops; }));
  }
  std::this_thread::sleep_for(50ms);  // every task is in its wait by now
  group.cancel(1);
  EXPECT_TRUE(within(5s, [&] { return scopeOne == 4; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(scopeTwo, 0);
  EXPECT_EQ(unscoped, 0);
  group.cancel(0);  // no scope: cancels nothing
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(unscoped, 0);

  group.closeAndWait();
  EXPECT_EQ(scopeTwo, 4);
  EXPECT_EQ(unscoped, 4);
  EXPECT_EQ(stops, 4);
  std::atomic<int> late{0};
  EXPECT_FALSE(group.spawn(reactors.executor(0), waitLong(late)));
  reactors.stop();
  EXPECT_EQ(late, 0);
}

}  // namespace
}  // namespace tavrin::engines
