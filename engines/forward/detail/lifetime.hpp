// What lets close() stop the engine at once: every socket or timer a task waits on is registered
// with a closer of its reactor that ends the wait. The engine's task group counts the tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "engines/common/reactors.hpp"
#include "engines/forward/detail/asio.hpp"

namespace tavrin::forward::detail {

// Used on one reactor's thread only.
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

// One Closers per reactor, so that tasks on different reactors share none.
class ReactorClosers {
 public:
  explicit ReactorClosers(Reactors& reactors) : reactors_(reactors), closers_(reactors.size()) {}
  // Those of the reactor `executor` runs on; used there only.
  Closers& of(const asio::any_io_executor& executor) { return closers_[reactors_.indexOf(executor)]; }
  // Closes every reactor's closers on its own thread; `owner` is kept until the last has run.
  void closeAll(const std::shared_ptr<void>& owner) {
    for (std::size_t i = 0; i < closers_.size(); ++i) {
      asio::post(reactors_.executor(i), [owner, &closers = closers_[i]] { closers.closeAll(); });
    }
  }

 private:
  Reactors& reactors_;
  std::vector<Closers> closers_;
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
