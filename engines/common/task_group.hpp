// The tasks of one engine. Each task runs on the executor it is given, with a cancellation slot of
// its own; closing emits a terminal cancellation to every task, on that task's executor, and waits
// until the last has ended. The wait a task is in ends with operation_aborted, and any later wait
// of that task throws, so a cancelled task ends wherever it was, releasing by RAII on the way out.
// A task may also give a stop action, run on its executor at close, for what a cancellation does
// not reach (a resolver's lookup, an object other tasks wait on). Once closing has begun nothing
// new may join. A task spawned in a scope (a number of the caller's, never 0) is also ended, the
// same way, by cancel(scope), which neither waits nor closes the group: a connection's helpers
// that must not outlive it are ended with it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "engines/common/asio.hpp"

namespace tavrin::engines {

class TaskGroup {
 public:
  using Stop = std::function<void()>;
  using Scope = std::uint64_t;

  // Starts `task` on `executor` in a handler of its own (never inside the caller). False, and the
  // task never runs, when the group is closing.
  bool spawn(const asio::any_io_executor& executor, Task<void> task, Stop stop = {}, Scope scope = 0);
  // Cancels the tasks of `scope` that are running now; returns at once. Any thread.
  void cancel(Scope scope);
  bool closing() const { return closing_.load(std::memory_order_acquire); }
  // Cancels every task and returns when none is left. Must not run on a thread the tasks need,
  // and their executors must keep running until it returns.
  void closeAndWait();

 private:
  struct Entry;
  static void cancelTask(const std::shared_ptr<Entry>& entry);
  void leave(std::uint64_t id, std::exception_ptr failure);

  std::mutex mu_;
  std::condition_variable empty_;
  std::map<std::uint64_t, std::shared_ptr<Entry>> tasks_;
  std::uint64_t next_ = 0;
  std::atomic<bool> closing_{false};
};

}  // namespace tavrin::engines
