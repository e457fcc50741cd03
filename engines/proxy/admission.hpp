// What decides whether a connection may pass: each VLESS inbound's users and the route rules. The
// engine holds one admission at a time and swaps it whole while it runs; a connection reads the
// one in force once, on its way in, and an open connection is held to each one that replaces it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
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

// Why a known user is refused, if it is.
enum class Refusal { none, off, expired, overQuota };

// The Unix seconds now by `clock`, the system's when it is null.
std::int64_t unixNow(std::int64_t (*clock)());
Refusal refusalOf(const InboundUser& user, std::int64_t unixSeconds);
// "is off", for the log.
std::string_view describe(Refusal refusal);

struct Admission {
  std::uint64_t generation = 0;  // counts the changes made while the engine runs
  std::vector<std::vector<InboundUser>> users;  // by inbound; empty for SOCKS
  Router router;
  std::int64_t (*unixClock)() = nullptr;  // what expiry is judged by (Options::unixClock)

  // The same user, with the same id, still on its inbound and within its bounds, and its
  // destination still routed to the same outbound.
  bool allows(const Grant& grant) const;
};

// Swapped whole; each reader holds what it loaded for as long as it needs it.
using AdmissionSlot = std::atomic<std::shared_ptr<const Admission>>;

// Takes the users and the rules out of freshly assembled parts.
std::shared_ptr<const Admission> admissionOf(Parts& parts, std::uint64_t generation, std::int64_t (*unixClock)());

}  // namespace tavrin::proxy
