#include "engines/proxy/net/task_group.hpp"

#include <vector>

namespace tavrin::proxy {

std::optional<std::uint64_t> TaskGroup::join(Stop stop) {
  std::lock_guard<std::mutex> hold(mu_);
  if (closing_) return std::nullopt;
  std::uint64_t id = next_++;
  tasks_.emplace(id, std::move(stop));
  return id;
}

void TaskGroup::leave(std::uint64_t id) {
  std::lock_guard<std::mutex> hold(mu_);
  tasks_.erase(id);
  if (tasks_.empty()) empty_.notify_all();
}

void TaskGroup::closeAndWait() {
  std::vector<Stop> stops;
  {
    std::lock_guard<std::mutex> hold(mu_);
    closing_ = true;
    for (auto& [id, stop] : tasks_) stops.push_back(stop);
  }
  // Outside the lock: a stop may run its task to the end at once.
  for (auto& stop : stops) stop();
  std::unique_lock<std::mutex> hold(mu_);
  empty_.wait(hold, [this] { return tasks_.empty(); });
}

}  // namespace tavrin::proxy
