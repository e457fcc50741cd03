// The engine's threads: one io_context per thread, each run by its own thread, so a connection
// stays on the reactor that took it and reactors share nothing mutable. The count is the CPUs of
// the process's affinity mask unless the creator names one.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "engines/common/asio.hpp"

namespace tavrin::engines {

class Reactors {
 public:
  // 0: one per usable CPU.
  explicit Reactors(unsigned count);
  ~Reactors();  // stops
  Reactors(const Reactors&) = delete;
  Reactors& operator=(const Reactors&) = delete;

  std::size_t size() const { return contexts_.size(); }
  asio::any_io_executor executor(std::size_t index) { return contexts_[index]->get_executor(); }
  // The reactors in turn, for work handed round by one place (an accept loop).
  asio::any_io_executor next();
  // The reactor an executor (or a strand over one) belongs to; size() for one of no reactor of ours.
  std::size_t indexOf(const asio::any_io_executor& executor) const;

  // Starts the threads; each runs until stop(), idle or not.
  void start();
  // Lets every thread end once its pending handlers have run, and joins them. The engine's tasks
  // must have ended before.
  void stop();

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> turn_{0};
};

// Hands a connected socket's descriptor to another reactor, so that a connection and the one it is
// joined to wait on one io_context. Nothing may be pending on the socket. On failure the socket is
// closed. Where sockets cannot change reactors (socketsChangeReactors), one already on the
// executor's io_context stays as it is and any other is refused.
error_code moveToReactor(tcp::socket& socket, const asio::any_io_executor& executor);

}  // namespace tavrin::engines
