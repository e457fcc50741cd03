// The data path: a user's TCP connection joined to a work connection. Bytes travel in Data
// frames; an End frame carries a half-close, so a clean end of stream is told apart from a cut
// connection (which resets the other side instead of pretending the data was complete). A joined
// pair that moves no byte either way for the idle limit is cut, which after a half-close means the
// direction that remains: a silent or vanished peer does not hold its sockets and buffers for ever.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <utility>

#include "engines/forward/detail/asio.hpp"
#include "engines/forward/detail/lifetime.hpp"
#include "engines/common/tls_stream.hpp"
#include "engines/forward/wire/messages.hpp"

namespace tavrin::forward::detail {

inline constexpr std::size_t kRelayChunk = 64 * 1024 - wire::kHeaderSize;

struct RelayEnds {
  RelayEnds(tcp::socket& p, TlsStream& t) : plain(p), tunnel(t), idle(p.get_executor()) {}
  tcp::socket& plain;
  TlsStream& tunnel;
  asio::steady_timer idle;
  std::chrono::steady_clock::time_point lastByte = std::chrono::steady_clock::now();
  bool aborted = false;
  bool finished = false;  // both directions have ended
  void moved() { lastByte = std::chrono::steady_clock::now(); }
  void abort() {
    aborted = true;
    closeSocket(plain);
    closeSocket(tunnel.socket());
  }
};

inline asio::awaitable<void> plainToTunnel(RelayEnds& ends, std::uint8_t* buffer) {
  for (;;) {
    auto [ec, n] = co_await ends.plain.async_read_some(asio::buffer(buffer + wire::kHeaderSize, kRelayChunk), use);
    if (ec == asio::error::eof) {
      const std::uint8_t end[wire::kHeaderSize] = {static_cast<std::uint8_t>(wire::Type::end), 0, 0};
      if (co_await ends.tunnel.writeAll(end)) ends.abort();
      co_return;
    }
    if (ec) {
      ends.abort();
      co_return;
    }
    ends.moved();
    wire::putDataHeader(buffer, n);
    if (co_await ends.tunnel.writeAll(std::span<const std::uint8_t>(buffer, wire::kHeaderSize + n))) {
      ends.abort();
      co_return;
    }
    ends.moved();  // a slow reader at the far end is still a reader
  }
}

inline asio::awaitable<void> tunnelToPlain(RelayEnds& ends, std::uint8_t* buffer) {
  for (;;) {
    std::array<std::uint8_t, wire::kHeaderSize> head;
    if (co_await ends.tunnel.readExactly(head)) {
      ends.abort();
      co_return;
    }
    auto header = wire::decodeHeader(head);
    if (header && header->type == wire::Type::end && header->length == 0) {
      boost::system::error_code ignored;
      ends.plain.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (!header || header->type != wire::Type::data) {
      ends.abort();
      co_return;
    }
    const std::size_t length = header->length;  // at most kMaxDataBody: the buffer holds it
    if (co_await ends.tunnel.readExactly(std::span(buffer, length))) {
      ends.abort();
      co_return;
    }
    ends.moved();
    auto [wec, w] = co_await asio::async_write(ends.plain, asio::buffer(buffer, length), use);
    if (wec) {
      ends.abort();
      co_return;
    }
    ends.moved();
  }
}

inline asio::awaitable<void> bothWays(RelayEnds& ends, std::uint8_t* buffers) {
  using namespace asio::experimental::awaitable_operators;
  co_await (plainToTunnel(ends, buffers) && tunnelToPlain(ends, buffers + wire::kHeaderSize + kRelayChunk));
  ends.finished = true;
  ends.idle.cancel();
}

// The timer wakes once per limit at most; the directions only note the time of each byte.
inline asio::awaitable<void> watchIdle(RelayEnds& ends, std::chrono::steady_clock::duration limit) {
  while (!ends.finished) {
    const auto due = ends.lastByte + limit;
    if (std::chrono::steady_clock::now() >= due) {
      ends.abort();
      co_return;
    }
    ends.idle.expires_at(due);
    co_await ends.idle.async_wait(use);
  }
}

// Returns when both directions have ended; both connections are closed then.
inline asio::awaitable<void> relay(tcp::socket& plain, TlsStream& tunnel, std::chrono::steady_clock::duration idleLimit) {
  using namespace asio::experimental::awaitable_operators;
  // One allocation per connection, none per chunk.
  static_assert(wire::kHeaderSize + kRelayChunk >= wire::kMaxDataBody);
  auto buffers = std::make_unique<std::uint8_t[]>(2 * (wire::kHeaderSize + kRelayChunk));
  RelayEnds ends(plain, tunnel);
  co_await (bothWays(ends, buffers.get()) && watchIdle(ends, idleLimit));
  closeSocket(plain);
  closeSocket(tunnel.socket());
}

}  // namespace tavrin::forward::detail
