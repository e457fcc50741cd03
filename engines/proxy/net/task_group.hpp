// The tasks of one engine: each joins with a way to stop it, and closing stops them all and waits
// until the last has left. Once closing has begun nothing new may join.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace tavrin::proxy {

class TaskGroup {
 public:
  using Stop = std::function<void()>;

  // An id for leave(), or nothing when the group is closing (the task must not run).
  std::optional<std::uint64_t> join(Stop stop);
  void leave(std::uint64_t id);
  // Stops every task and returns when none is left. Must not run on a thread the tasks need.
  void closeAndWait();

 private:
  std::mutex mu_;
  std::condition_variable empty_;
  std::map<std::uint64_t, Stop> tasks_;
  std::uint64_t next_ = 0;
  bool closing_ = false;
};

}  // namespace tavrin::proxy
