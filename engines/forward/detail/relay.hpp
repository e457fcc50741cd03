// The data path: a user's TCP connection joined to a work connection. Bytes travel in Data
// frames; an End frame carries a half-close, so a clean end of stream is told apart from a cut
// connection (which resets the plain side instead of pretending the data was complete). A joined
// pair that moves no byte either way for the idle limit is cut, which after a half-close means the
// direction that remains: a silent or vanished peer does not hold its sockets and buffers for ever.
#pragma once

#include <array>
#include <chrono>
#include <span>
#include <utility>

#include "engines/forward/detail/asio.hpp"
#include "engines/common/buffer_pool.hpp"
#include "engines/common/tls_stream.hpp"
#include "engines/common/traffic.hpp"
#include "engines/forward/wire/messages.hpp"

namespace tavrin::forward::detail {

inline constexpr std::size_t kRelayChunk = BufferLease::bufferSize - wire::kHeaderSize;
static_assert(BufferLease::bufferSize >= wire::kMaxDataBody && kRelayChunk <= wire::kMaxDataBody);

struct RelayEnds {
  RelayEnds(tcp::socket& p, TlsStream& t, engines::TrafficCell* c) : plain(p), tunnel(t), traffic(c), idle(p.get_executor()) {}
  tcp::socket& plain;
  TlsStream& tunnel;
  // Client side, where the plain side is the local service: what it sends goes down.
  engines::TrafficCell* traffic;
  asio::steady_timer idle;
  std::chrono::steady_clock::time_point lastByte = std::chrono::steady_clock::now();
  bool aborted = false;
  bool finished = false;  // both directions have ended
  void moved() { lastByte = std::chrono::steady_clock::now(); }
  void abort() {
    aborted = true;
    cutSocket(plain);
    closeSocket(tunnel.socket());
  }
};

// Each direction holds a buffer only while it has bytes to move: it waits for the next bytes with
// none, so an idle joined pair holds neither our buffers nor the TLS library's record buffers.
inline asio::awaitable<void> plainToTunnel(RelayEnds& ends) {
  BufferLease lease;
  bool ready = false;  // the last read filled the buffer: more is likely waiting
  for (;;) {
    if (!ready) {
      lease.release();
      ends.tunnel.releaseIdleBuffers();  // what the last write gathered has left
      auto [wec] = co_await ends.plain.async_wait(tcp::socket::wait_read, use);
      if (wec) {
        ends.abort();
        co_return;
      }
    }
    lease.acquire();
    std::span<std::uint8_t> buffer = lease.span().first(wire::kHeaderSize + kRelayChunk);
    boost::system::error_code ec;
    const std::size_t n = ends.plain.read_some(asio::buffer(buffer.data() + wire::kHeaderSize, kRelayChunk), ec);
    if (ec == asio::error::would_block) {
      ready = false;
      continue;
    }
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
    ready = n == kRelayChunk;
    wire::putDataHeader(buffer.data(), n);
    if (co_await ends.tunnel.writeAll(buffer.first(wire::kHeaderSize + n))) {
      ends.abort();
      co_return;
    }
    if (ends.traffic != nullptr) ends.traffic->down.add(n);
    ends.moved();  // a slow reader at the far end is still a reader
  }
}

inline asio::awaitable<void> tunnelToPlain(RelayEnds& ends) {
  BufferLease lease;
  for (;;) {
    if (!ends.tunnel.hasBuffered()) {
      lease.release();
      ends.tunnel.releaseIdleBuffers();
      auto [wec] = co_await ends.tunnel.wait(false);
      if (wec) {
        ends.abort();
        co_return;
      }
    }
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
    lease.acquire();
    // At most kMaxDataBody: the buffer holds it.
    std::span<std::uint8_t> body = lease.span().first(header->length);
    if (co_await ends.tunnel.readExactly(body)) {
      ends.abort();
      co_return;
    }
    ends.moved();
    auto [wec, w] = co_await asio::async_write(ends.plain, asio::buffer(body.data(), body.size()), use);
    if (wec) {
      ends.abort();
      co_return;
    }
    if (ends.traffic != nullptr) ends.traffic->up.add(body.size());
    ends.moved();
  }
}

inline asio::awaitable<void> bothWays(RelayEnds& ends) {
  using namespace asio::experimental::awaitable_operators;
  co_await (plainToTunnel(ends) && tunnelToPlain(ends));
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

// Returns when both directions have ended; both connections are closed then. The bytes each way
// count in `traffic` when there is one, the cell of the relay's reactor.
inline asio::awaitable<void> relay(tcp::socket& plain, TlsStream& tunnel, std::chrono::steady_clock::duration idleLimit,
                                   engines::TrafficCell* traffic = nullptr) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ignored;
  plain.non_blocking(true, ignored);  // a read that finds nothing returns at once
  RelayEnds ends(plain, tunnel, traffic);
  co_await (bothWays(ends) && watchIdle(ends, idleLimit));
  closeSocket(plain);
  closeSocket(tunnel.socket());
}

}  // namespace tavrin::forward::detail
