#include "engines/common/task_group.hpp"

#include <boost/asio/multiple_exceptions.hpp>

#include "core/log.hpp"

namespace tavrin::engines {

struct TaskGroup::Entry {
  Entry(asio::any_io_executor e, Stop s, Scope sc) : executor(std::move(e)), stop(std::move(s)), scope(sc) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;  // used on the executor only
  Stop stop;
  Scope scope;
};

namespace {

// Tasks return errors as values; a cancelled task ends by the exception of its next wait (or, for
// tasks that wait on several things at once, by a bundle of such), and anything else is a bug
// worth a line, not a crash.
void reportEnd(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const asio::multiple_exceptions& e) {
    reportEnd(e.first_exception());
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) logLine(std::string("engine task ended by exception: ") + e.what());
  } catch (const std::exception& e) {
    logLine(std::string("engine task ended by exception: ") + e.what());
  }
}

}  // namespace

// On the task's executor, as everything of the task is.
void TaskGroup::cancelTask(const std::shared_ptr<Entry>& entry) {
  asio::post(entry->executor, [entry] {
    entry->signal.emit(asio::cancellation_type::terminal);
    if (entry->stop) entry->stop();
  });
}

bool TaskGroup::spawn(const asio::any_io_executor& executor, Task<void> task, Stop stop, Scope scope) {
  std::lock_guard<std::mutex> hold(mu_);
  if (closing()) return false;
  const std::uint64_t id = next_++;
  auto entry = std::make_shared<Entry>(executor, std::move(stop), scope);
  tasks_.emplace(id, entry);
  // Posted under the lock: a close that follows posts its cancellation behind this start on the
  // same executor, so the slot is in place before anything is emitted into it.
  asio::post(executor, [this, id, entry, task = std::move(task)]() mutable {
    asio::co_spawn(entry->executor, std::move(task),
                   asio::bind_cancellation_slot(entry->signal.slot(),
                                                [this, id](std::exception_ptr failure) { leave(id, failure); }));
  });
  return true;
}

void TaskGroup::leave(std::uint64_t id, std::exception_ptr failure) {
  if (failure) reportEnd(failure);
  std::lock_guard<std::mutex> hold(mu_);
  tasks_.erase(id);
  if (tasks_.empty()) empty_.notify_all();
}

void TaskGroup::closeAndWait() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    closing_.store(true, std::memory_order_release);
    for (auto& [id, entry] : tasks_) cancelTask(entry);
  }
  std::unique_lock<std::mutex> hold(mu_);
  empty_.wait(hold, [this] { return tasks_.empty(); });
}

void TaskGroup::cancel(Scope scope) {
  if (scope == 0) return;
  std::lock_guard<std::mutex> hold(mu_);
  for (auto& [id, entry] : tasks_) {
    if (entry->scope == scope) cancelTask(entry);
  }
}

}  // namespace tavrin::engines
