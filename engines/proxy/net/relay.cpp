#include "engines/proxy/net/relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engines/proxy/protocol/vless.hpp"

namespace tavrin::proxy {
namespace {

using namespace asio::experimental::awaitable_operators;

// One direction. Returns false when it ended in an error.
Task<bool> pump(Connection& from, Connection& to, BufferPool& buffers, bool stripVlessResponse) {
  BufferPool::Lease lease;
  std::size_t have = 0;  // bytes of a VLESS response header gathered so far
  bool ready = from.hasBuffered();
  bool wantWrite = false;
  for (;;) {
    if (!ready) {
      if (have == 0) lease.release();  // idle: the buffer goes back while we wait
      from.releaseIdleBuffers();
      if (auto [ec] = co_await from.wait(wantWrite); ec) co_return false;
    }
    lease.acquire(buffers);
    std::span<std::uint8_t> buffer = lease.span();
    IoResult r = from.tryRead(buffer.subspan(have));
    if (r.error == asio::error::would_block) {
      // Also when TLS holds part of a record: only new bytes from the socket can complete it.
      ready = false;
      wantWrite = r.wantWrite;
      continue;
    }
    if (r.error == asio::error::eof) {
      if (have > 0) co_return false;  // the peer ended inside the response header
      co_await to.shutdownSend();
      co_return true;
    }
    if (r.error) co_return false;
    std::span<const std::uint8_t> data = buffer.first(have + r.bytes);
    ready = from.hasBuffered() || r.bytes == buffer.size() - have;
    wantWrite = false;
    if (stripVlessResponse) {
      std::size_t length = 0;
      Parse p = parseVlessResponse(data, length);
      if (p == Parse::invalid) co_return false;
      if (p == Parse::incomplete) {
        have = data.size();
        continue;
      }
      stripVlessResponse = false;
      have = 0;
      data = data.subspan(length);
    }
    if (!data.empty() && co_await to.writeAll(data)) co_return false;
  }
}

}  // namespace

Task<void> relay(Session& session, BufferPool& buffers, RelayStart start) {
  Connection& upstream = *session.upstream;
  // A failed direction closes both sides so that the other one ends too.
  auto guarded = [&session](Task<bool> direction) -> Task<void> {
    if (!co_await std::move(direction)) session.stop();
  };
  co_await (guarded(pump(session.client, upstream, buffers, false)) &&
            guarded(pump(upstream, session.client, buffers, start.upstreamSendsVlessResponse)));
}

}  // namespace tavrin::proxy
