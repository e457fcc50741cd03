// What decides whether a connection may pass: each VLESS inbound's users and the route rules. The
// engine holds one admission at a time and swaps it whole while it runs; a connection reads the
// one in force once, on its way in, and an open connection is held to each one that replaces it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engines/proxy/parts.hpp"
#include "engines/proxy/protocol/destination.hpp"
#include "engines/proxy/route/router.hpp"

namespace tavrin::proxy {

// What let one connection through: read again when the admission changes.
struct Grant {
  std::uint64_t generation = 0;     // of the admission it came in under
  std::size_t inbound = 0;          // index in the document's inbounds
  std::optional<InboundUser> user;  // VLESS; SOCKS has none
  Destination destination;
  std::size_t outbound = 0;
  // A mux connection: its streams are routed one by one, each under the admission in force when
  // it opens, so only its user is held to a change.
  bool streams = false;
};

struct Admission {
  std::uint64_t generation = 0;  // counts the changes made while the engine runs
  std::vector<std::vector<InboundUser>> users;  // by inbound; empty for SOCKS
  Router router;

  // The same user, with the same id, still on its inbound, and its destination still routed to
  // the same outbound.
  bool allows(const Grant& grant) const;
};

// Swapped whole; each reader holds what it loaded for as long as it needs it.
using AdmissionSlot = std::atomic<std::shared_ptr<const Admission>>;

// Takes the users and the rules out of freshly assembled parts.
std::shared_ptr<const Admission> admissionOf(Parts& parts, std::uint64_t generation);

}  // namespace tavrin::proxy
