// What lets close() stop the engine's strand at once: every socket or timer a task of the strand
// waits on is registered with a closer that ends the wait. The engine's task group counts the tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "engines/forward/detail/asio.hpp"

namespace tavrin::forward::detail {

// Used on the engine's strand only.
class Closers {
 public:
  // Once closing has begun, a new closer runs at once: its task must not start waiting.
  std::uint64_t add(std::function<void()> closer) {
    if (closing_) {
      closer();
      return 0;
    }
    closers_.emplace(++next_, std::move(closer));
    return next_;
  }
  void remove(std::uint64_t id) { closers_.erase(id); }
  void closeAll() {
    closing_ = true;
    auto all = std::move(closers_);
    closers_.clear();
    for (auto& [id, closer] : all) closer();
  }
  bool closing() const { return closing_; }

 private:
  std::map<std::uint64_t, std::function<void()>> closers_;
  std::uint64_t next_ = 0;
  bool closing_ = false;
};

// Holds one registration for the life of a scope.
class CloseGuard {
 public:
  CloseGuard(Closers& closers, std::function<void()> closer) : closers_(closers), id_(closers.add(std::move(closer))) {}
  ~CloseGuard() { closers_.remove(id_); }
  CloseGuard(const CloseGuard&) = delete;
  CloseGuard& operator=(const CloseGuard&) = delete;

 private:
  Closers& closers_;
  std::uint64_t id_;
};

inline void closeSocket(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Closes the socket when the time runs out, unless cancelled first.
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

// Waits `limit` unless the engine is closing; false when it is (or began to while waiting).
// Checking before the wait matters: a cancel that comes before the wait starts would be lost.
template <class Executor>
asio::awaitable<bool> pause(Closers& closers, const Executor& executor, std::chrono::steady_clock::duration limit) {
  if (closers.closing()) co_return false;
  asio::steady_timer timer(executor, limit);
  CloseGuard guard(closers, [&timer] { timer.cancel(); });
  co_await timer.async_wait(use);
  co_return !closers.closing();
}

}  // namespace tavrin::forward::detail
