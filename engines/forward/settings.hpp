// What the program that makes a forwarding engine decides beside the engine's document.
#pragma once

#include <chrono>
#include <cstddef>

#include "net/socket_calls.hpp"

namespace tavrin::forward {

struct EngineSettings {
  // A relayed connection that moves no byte in either direction for this long is closed; after a
  // half-close, the same holds for the direction that remains. Five minutes is the usual limit of
  // proxy servers of this kind: long enough for a quiet interactive session, short enough that
  // forgotten tunnels give their sockets and buffers back.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(300);
  // Reactor threads of the engine, one io_context each; 0: one per CPU the process may run on.
  unsigned threads = 0;
  // Offer to carry user connections as streams over a few long-lived work connections. Used only
  // when the peer offers it too; otherwise each user connection takes a work connection of its own.
  bool streams = true;
  // The room the streams of one session may give their peer, over all its carriers, on each side:
  // what users (on the server) or services (on the client) that never read can make it buffer. It
  // decides when a session is full, with the peer's agreement to grow windows: each open stream
  // holds its start room of 64 KiB, so 2048 streams that never read fill it, and one that moves
  // bytes grows towards 1 MiB while it has room. A user past it is closed at once.
  std::size_t streamBudget = 128 << 20;
  // A safety bound on the open streams of one session, over all its carriers, beside the budget
  // (which a busy app's lingering connections reach long before this); with a peer that cannot
  // grow windows, whose streams keep 1 MiB each, the only bound.
  std::size_t streamsPerSession = 4096;
};

// The reactors an engine runs: `threads`, or one where sockets cannot change reactors (the engine
// hands user connections to their work connections' reactors).
inline unsigned reactorCount(const EngineSettings& settings) {
  return net::socketsChangeReactors ? settings.threads : 1;
}

}  // namespace tavrin::forward
