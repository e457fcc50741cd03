// Reading and writing protocol messages on a stream, and a bounded outgoing queue for streams
// that several tasks write to (asio allows one write at a time per stream). g++ 12 mishandles
// temporaries with destructors inside a co_await expression: callers pass named messages.
#pragma once

#include <array>
#include <deque>
#include <vector>

#include "core/error.hpp"
#include "engines/forward/detail/asio.hpp"
#include "engines/common/tls_stream.hpp"
#include "engines/forward/wire/messages.hpp"

namespace tavrin::forward::detail {

inline std::string describe(const boost::system::error_code& ec) {
  if (endedByPeer(ec)) return "connection closed by peer";
  return ec.message();
}

inline asio::awaitable<Result<wire::Message>> readMessage(TlsStream& stream) {
  std::array<std::uint8_t, wire::kHeaderSize> head{};
  if (auto ec = co_await stream.readExactly(head)) co_return failPlain(describe(ec));
  auto header = wire::decodeHeader(head);
  if (!header) co_return fail(header.error());
  if (header->type == wire::Type::data) co_return failPlain("data frame where a message was expected");
  std::array<std::uint8_t, wire::kMaxControlBody> body;
  if (auto ec = co_await stream.readExactly(std::span(body.data(), header->length))) co_return failPlain(describe(ec));
  co_return wire::decodeBody(header->type, std::span<const std::uint8_t>(body.data(), header->length));
}

inline asio::awaitable<Result<void>> writeMessage(TlsStream& stream, const wire::Message& message) {
  std::vector<std::uint8_t> frame = wire::encode(message);
  if (auto ec = co_await stream.writeAll(frame)) co_return failPlain(describe(ec));
  co_return Result<void>{};
}

// Messages queued by any task of the strand, written in order by one writer task.
class MessageQueue {
 public:
  // A peer that lets this many messages pile up is not reading: its connection is dropped.
  static constexpr std::size_t kLimit = 256;

  template <class Executor>
  explicit MessageQueue(const Executor& executor) : wake_(executor) {}

  // False when the queue is closed or full (the caller then drops the connection).
  bool push(const wire::Message& message) {
    if (closed_ || frames_.size() >= kLimit) return false;
    frames_.push_back(wire::encode(message));
    wake_.cancel();
    return true;
  }
  void close() {
    closed_ = true;
    wake_.cancel();
  }

  // Ends when the queue is closed or a write fails.
  asio::awaitable<void> run(TlsStream& stream) {
    while (!closed_) {
      if (frames_.empty()) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(use);
        continue;
      }
      std::vector<std::uint8_t> frame = std::move(frames_.front());
      frames_.pop_front();
      if (co_await stream.writeAll(frame)) closed_ = true;
    }
  }

 private:
  asio::steady_timer wake_;
  std::deque<std::vector<std::uint8_t>> frames_;
  bool closed_ = false;
};

}  // namespace tavrin::forward::detail
