// The client side of SOCKS5 (RFC 1928) as pure functions over bytes: the greeting that offers no
// authentication, the CONNECT request, and the proxy's two replies parsed over whatever has
// arrived. The client reaches its server through the proxy with these; nothing here touches a
// socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin::forward::wire {

// Version 5, one method: no authentication.
inline constexpr std::array<std::uint8_t, 3> kSocksGreeting = {0x05, 0x01, 0x00};

// The outcome of a parse over the bytes received so far.
struct SocksParse {
  enum class State { needMore, done, invalid };
  State state = State::needMore;
  // needMore: the fewest further bytes that can move the parse on, so reading exactly that many
  // never takes a byte past the reply. done: the length of the reply; any bytes after it belong
  // to the tunnel.
  std::size_t bytes = 0;
  // invalid: why, as a phrase that reads after "SOCKS5 proxy: ".
  std::string reason;
  // invalid: the reply code when the proxy refused the CONNECT (never 0), else 0.
  std::uint8_t refusal = 0;
};

// The answer to the greeting: done (2 bytes) only when the proxy takes no authentication.
SocksParse parseSocksMethodReply(std::span<const std::uint8_t> bytes);

// CONNECT to host:port: an address (without a zone) travels as an address, anything else as a
// name; an empty name or one over 255 bytes is refused.
Result<std::vector<std::uint8_t>> socksConnectRequest(std::string_view host, std::uint16_t port);

// The answer to CONNECT: done once the whole reply, bound address included, has arrived.
SocksParse parseSocksConnectReply(std::span<const std::uint8_t> bytes);

// What RFC 1928 calls a reply code: "connection refused" for 5, "unassigned" past 8.
std::string_view socksReplyMeaning(std::uint8_t code);

}  // namespace tavrin::forward::wire
