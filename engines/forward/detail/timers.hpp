// Time in the engine's tasks: a limit on one exchange, and a pause. Stopping the engine needs
// neither: its task group cancels whatever a task waits on.
#pragma once

#include <chrono>

#include "engines/forward/detail/asio.hpp"

namespace tavrin::forward::detail {

// Closes the socket when the time runs out, unless the scope ends first.
class Deadline {
 public:
  template <class Executor>
  Deadline(const Executor& executor, std::chrono::steady_clock::duration limit, tcp::socket& socket)
      : timer_(executor, limit) {
    timer_.async_wait([&socket](boost::system::error_code ec) {
      if (!ec) closeSocket(socket);
    });
  }
  ~Deadline() { timer_.cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  asio::steady_timer timer_;
};

// Waits `limit`; false when the wait was cancelled (the engine is closing).
inline asio::awaitable<bool> pause(const asio::any_io_executor& executor, std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(executor, limit);
  auto [ec] = co_await timer.async_wait(use);
  co_return !ec;
}

}  // namespace tavrin::forward::detail
