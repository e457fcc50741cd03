// A fixed set of threads for the manager's blocking work (key derivation, file writes and fsyncs,
// an apply that restarts engines), so none of it ever runs on an io thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin {

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  // Runs every job already posted, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::move_only_function<void()> job);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tavrin
