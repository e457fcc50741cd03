#include "engines/proxy/net/relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engines/common/buffer_pool.hpp"
#include "engines/proxy/bounds/metered.hpp"

namespace tavrin::proxy {
namespace {

using namespace asio::experimental::awaitable_operators;

// Where one direction's bytes are held to a user's bounds: its meter and its bucket.
struct Bounds {
  Session& session;
  UserMeter* meter = nullptr;
  RateBucket* bucket = nullptr;
};

// One direction; `moved` counts what it wrote. Returns false when it ended in an error or at the
// user's quota. With a prefix, `record` learns whether the upstream answered: its header, or an
// end before it (a server that refused the request; an abort is our own session ending, which
// says nothing).
Task<bool> pump(TlsStream& from, TlsStream& to, UpstreamPrefix prefix, engines::OwnCount& moved, Bounds bounds,
                DialRecord* record = nullptr) {
  BufferLease lease;
  std::size_t have = 0;  // bytes of the prefix gathered so far
  bool ready = from.hasBuffered();
  bool wantWrite = false;
  for (;;) {
    if (!ready) {
      if (have == 0) lease.release();  // idle: the buffer goes back while we wait
      from.releaseIdleBuffers();
      to.releaseIdleBuffers();  // what our last write gathered has left by now
      if (auto [ec] = co_await from.wait(wantWrite); ec) co_return false;
    }
    lease.acquire();
    std::span<std::uint8_t> buffer = lease.span();
    IoResult r = from.tryRead(buffer.subspan(have));
    if (r.error == asio::error::would_block) {
      // Also when TLS holds part of a record: only new bytes from the socket can complete it.
      ready = false;
      wantWrite = r.wantWrite;
      continue;
    }
    if (r.error && prefix != nullptr && record != nullptr && r.error != asio::error::operation_aborted) {
      record->failed(DialFailure::Step::closed, "");
    }
    if (r.error == asio::error::eof) {
      if (have > 0) co_return false;  // the peer ended inside the prefix
      co_await to.shutdownSend();
      co_return true;
    }
    if (r.error) co_return false;
    std::span<const std::uint8_t> data = buffer.first(have + r.bytes);
    ready = from.hasBuffered() || r.bytes == buffer.size() - have;
    wantWrite = false;
    const bool awaitingAnswer = prefix != nullptr;
    if (!stripPrefix(prefix, data, have)) co_return false;
    if (awaitingAnswer && prefix == nullptr && record != nullptr) record->answered();
    if (data.empty()) continue;
    std::size_t allowed = data.size();
    if (bounds.meter != nullptr && bounds.meter->bounded()) {
      allowed = co_await meteredBytes(bounds.session, *bounds.meter, *bounds.bucket, data.size());
      if (allowed == 0) co_return false;
    }
    if (co_await to.writeAll(data.first(allowed))) co_return false;
    moved.add(allowed);
    if (allowed < data.size()) co_return false;  // the rest is past the quota
  }
}

}  // namespace

bool stripPrefix(UpstreamPrefix& prefix, std::span<const std::uint8_t>& data, std::size_t& gathered) {
  if (prefix == nullptr) return true;
  std::size_t length = 0;
  Parse p = prefix(data, length);
  if (p == Parse::invalid) return false;
  if (p == Parse::incomplete) {
    gathered = data.size();
    data = {};
    return true;
  }
  prefix = nullptr;
  gathered = 0;
  data = data.subspan(length);
  return true;
}

Task<void> relay(Session& session, RelayStart start) {
  TlsStream& upstream = *session.upstream;
  engines::TrafficCell& traffic = *start.traffic;
  const engines::OpenTraffic open(traffic);
  traffic.up.add(start.sentAhead);
  // A failed direction closes both sides so that the other one ends too.
  auto guarded = [&session](Task<bool> direction) -> Task<void> {
    if (!co_await std::move(direction)) session.stop();
  };
  UserMeter* meter = start.meter;
  const Bounds up{session, meter, meter != nullptr ? &meter->up : nullptr};
  const Bounds down{session, meter, meter != nullptr ? &meter->down : nullptr};
  co_await (guarded(pump(session.client, upstream, nullptr, traffic.up, up)) &&
            guarded(pump(upstream, session.client, start.upstreamPrefix, traffic.down, down, start.dialRecord)));
}

}  // namespace tavrin::proxy
