/*
 * Ends a connection's waits, on demand or when a time limit runs out. A single timer serves the
 * handshake, dial and idle limits, so setting one replaces the one before: the earlier wait
 * completes with an error and its handler returns without acting. Handlers hold the session
 * weakly, so a pending limit does not keep it alive.
 */
#include "engines/proxy/net/session.hpp"

#include <algorithm>

namespace tavrin::proxy {

Session::Session(tcp::socket socket)
    : client(std::move(socket)), resolver(client.socket().get_executor()), deadline_(client.socket().get_executor()) {}

void Session::stop() {
  stopped_ = true;
  deadline_.cancel();
  resolver.cancel();
  client.close();
  if (upstream) upstream->close();
}

void Session::dropAfter(std::chrono::milliseconds limit) {
  deadline_.expires_after(limit);
  deadline_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->stop();
  });
}

void Session::limitUpstream(std::chrono::milliseconds limit) {
  deadline_.expires_after(limit);
  deadline_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    // Only the lookup and the upstream's socket waits end; the client stays open and stopped()
    // stays false.
    self->resolver.cancel();
    if (self->upstream) {
      error_code ignored;
      self->upstream->socket().cancel(ignored);
    }
  });
}

void Session::dropWhenIdle(std::chrono::milliseconds limit) {
  deadline_.expires_at(lastMoved() + limit);
  deadline_.async_wait([weak = weak_from_this(), limit](error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    // With a 300 s limit armed at 0 and a last byte at 100 s, the wake at 300 finds 200 s of
    // silence and arms again for 400.
    if (std::chrono::steady_clock::now() - self->lastMoved() >= limit) {
      self->stop();
    } else {
      self->dropWhenIdle(limit);
    }
  });
}

void Session::disarm() { deadline_.cancel(); }

std::chrono::steady_clock::time_point Session::lastMoved() const {
  auto last = client.lastMoved();
  return upstream ? std::max(last, upstream->lastMoved()) : last;
}

}  // namespace tavrin::proxy
