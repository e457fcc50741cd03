// The one loop every listener accepts its connections with: it asks where the next connection is
// to run, accepts it there, follows the accept-retry policy through failures that pass, and hands
// each connection, with its peer and the source it counts against, to its owner, which takes it a
// place and spawns its task. A failure that does not pass ends the loop the same way on every
// listener: it is said, and returned.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "net/asio.hpp"
#include "net/episode.hpp"

namespace tavrin::net {

// A connection just accepted; `source` is its peer's addressGroup.
struct Accepted {
  tcp::socket socket;
  tcp::endpoint peer;
  std::string source;
};

struct AcceptLoop {
  // The executor the next connection runs on (a reactor, a strand of its own); empty: the
  // listener's own.
  std::function<asio::any_io_executor()> placeNext;
  // Takes a connection a place and starts it; false ends the loop (its owner is closing).
  std::function<bool(Accepted)> take;
  // Says a failure: the first of a run of passing ones (`retrying`), or the one that ends the loop.
  std::function<void(const error_code& ec, bool retrying)> say;
  // The run several listeners of one port share, and the mutex their loops hold to touch it;
  // by default the loop's own.
  Episode* sharedRuns = nullptr;
  std::mutex* sharedRunsGuard = nullptr;
};

// The words of a failure as `say` is told it: "accept: Too many open files (retrying; said once
// while it lasts)", or "... (no longer accepting connections)" for the one that ends the loop.
std::string acceptFailureNote(const error_code& ec, bool retrying);

// Accepts on `acceptor` until it is closed (the failure that follows is returned unsaid), `take`
// refuses (nothing is returned) or accept fails for good (said, and returned). A pause between
// failures that is cancelled ends the loop as a close does.
Task<error_code> runAcceptLoop(tcp::acceptor& acceptor, AcceptLoop loop);

}  // namespace tavrin::net
