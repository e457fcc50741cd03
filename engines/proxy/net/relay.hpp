// Copies both ways between a session's client and upstream until both ends have finished. An end
// of input on one side becomes a half-close on the other; an error on either (a cut TLS stream
// among them) ends both.
#pragma once

#include <cstdint>
#include <span>

#include "engines/common/traffic.hpp"
#include "engines/proxy/bounds/user_meter.hpp"
#include "engines/proxy/net/asio.hpp"
#include "engines/proxy/net/session.hpp"
#include "engines/proxy/outbound/dial_record.hpp"
#include "engines/proxy/protocol/destination.hpp"

namespace tavrin::proxy {

// A header the upstream sends before its payload, which the relay removes: it says whether the
// bytes so far hold the whole header (and its length) or not yet, or are not one.
using UpstreamPrefix = Parse (*)(std::span<const std::uint8_t> bytes, std::size_t& length);

// Takes the upstream's header off the front of `data`, the bytes read so far (the first
// `gathered` of them kept from earlier reads): false when they are not one. Once the header is
// whole, `prefix` becomes empty and `data` holds what follows it; until then `gathered` counts
// the header's bytes so far and `data` is empty.
bool stripPrefix(UpstreamPrefix& prefix, std::span<const std::uint8_t>& data, std::size_t& gathered);

// How to relay a connection whose upstream is open: the header to remove, and where the bytes
// count (its row's cell on the session's reactor), with the payload already sent up beside the
// request; where the upstream's answer to the request, or its end without one, is recorded; and
// the meter of the user whose bounds the bytes are held to (none for SOCKS).
struct RelayStart {
  UpstreamPrefix upstreamPrefix = nullptr;
  engines::TrafficCell* traffic = nullptr;
  std::size_t sentAhead = 0;
  DialRecord* dialRecord = nullptr;
  UserMeter* meter = nullptr;
};

// Counts the connection open in its row while it relays, and every payload byte each way; a
// bounded user's bytes wait for its rate, and the connection is cut where they cross its quota.
Task<void> relay(Session& session, RelayStart start);

}  // namespace tavrin::proxy
