// A VLESS connection of the mux command: many TCP streams inside one connection, each routed,
// counted and opened like a plain request. Streams per connection are bounded, and so is each
// stream's buffer towards its destination. The framing has no flow control: while a stream's
// buffer is full, reading the connection waits for that destination to take bytes, which slows
// the app down as TCP would; a destination that takes none for a while is reset, so that it holds
// the connection's other streams back no longer. A UDP stream is refused with a reset; the
// connection carries on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "engines/proxy/net/asio.hpp"
#include "engines/proxy/net/session.hpp"
#include "engines/proxy/parts.hpp"
#include "engines/proxy/services.hpp"

namespace tavrin::proxy {

// The most streams one connection holds open; a new stream past it is reset at once. Clients
// open a few to a few dozen (v2ray's default is 8).
inline constexpr std::size_t muxMaxStreams = 128;
// The most bytes from the app a stream holds for its destination.
inline constexpr std::size_t muxStreamBuffer = 512 * 1024;
// How long a full stream's destination may take no bytes at all before the stream is reset.
inline constexpr std::chrono::milliseconds muxStallLimit{3000};

// Serves the connection until it ends; `ahead` holds the frames that came with the request.
// `user` is one of `admission`'s, which the connection keeps; each stream is routed under the
// admission in force when it opens.
Task<void> serveMux(std::shared_ptr<Session> session, const InboundPart& inbound,
                    std::shared_ptr<const Admission> admission, const InboundUser& user, const Services& services,
                    std::vector<std::uint8_t> ahead);

}  // namespace tavrin::proxy
