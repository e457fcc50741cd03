#include "frontend/splice.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tavrin {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto useTask = asio::as_tuple(asio::use_awaitable);

// One direction's pipe; both ends non-blocking.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_ = fds[0];
    write_ = fds[1];
    // The default pipe holds 64 KiB; a smaller one keeps what a connection holds in bounds.
    ::fcntl(write_, F_SETPIPE_SZ, static_cast<int>(kSplicePipeBytes));
  }
  ~Pipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool open() const { return read_ >= 0; }
  int readEnd() const { return read_; }
  int writeEnd() const { return write_; }

 private:
  int read_ = -1;
  int write_ = -1;
};

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// Moves everything in the pipe (`pending` bytes) to `to`, waiting while its send buffer is full.
asio::awaitable<bool> drain(const Pipe& pipe, std::size_t pending, tcp::socket& to) {
  while (pending > 0) {
    ssize_t n = ::splice(pipe.readEnd(), nullptr, to.native_handle(), nullptr, pending, kSpliceFlags);
    if (n > 0) {
      pending -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      auto [ec] = co_await to.async_wait(tcp::socket::wait_write, useTask);
      if (ec) co_return false;
    } else if (n == 0 || errno != EINTR) {
      co_return false;
    }
  }
  co_return true;
}

// From `from` to `to` until the end of input or an error, then ends `to`'s sending side.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, const Pipe& pipe) {
  while (true) {
    ssize_t n = ::splice(from.native_handle(), nullptr, pipe.writeEnd(), nullptr, kSplicePipeBytes, kSpliceFlags);
    if (n > 0) {
      if (!co_await drain(pipe, static_cast<std::size_t>(n), to)) break;
    } else if (n < 0 && errno == EAGAIN) {
      // The pipe is empty here, so this means the socket has nothing to read yet.
      auto [ec] = co_await from.async_wait(tcp::socket::wait_read, useTask);
      if (ec) break;
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> forward(tcp::socket& client, std::string prefix, tcp::socket& upstream, const Pipe& pipe) {
  auto [ec, n] = co_await asio::async_write(upstream, asio::buffer(prefix), useTask);
  std::string().swap(prefix);
  if (ec) {
    boost::system::error_code ignored;
    upstream.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  co_await pump(client, upstream, pipe);
}

}  // namespace

asio::awaitable<void> splice(tcp::socket client, std::string prefix, tcp::socket upstream) {
  Pipe up, down;
  boost::system::error_code ec;
  client.native_non_blocking(true, ec);
  if (!ec) upstream.native_non_blocking(true, ec);
  if (ec || !up.open() || !down.open()) co_return;
  co_await (forward(client, std::move(prefix), upstream, up) && pump(upstream, client, down));
  // Both sockets close as this frame ends.
}

}  // namespace tavrin
