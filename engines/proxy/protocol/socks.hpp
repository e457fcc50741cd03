// The SOCKS5 (RFC 1928) greeting and request, and the reply, as pure functions over bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "engines/proxy/protocol/destination.hpp"

namespace tavrin::proxy {

inline constexpr std::uint8_t socksCommandConnect = 1;

// Reply codes.
inline constexpr std::uint8_t socksSucceeded = 0;
inline constexpr std::uint8_t socksGeneralFailure = 1;
inline constexpr std::uint8_t socksNotAllowed = 2;
inline constexpr std::uint8_t socksHostUnreachable = 4;
inline constexpr std::uint8_t socksConnectionRefused = 5;
inline constexpr std::uint8_t socksCommandNotSupported = 7;
inline constexpr std::uint8_t socksAddressNotSupported = 8;

struct SocksGreeting {
  bool noAuthOffered = false;
  std::size_t length = 0;
};

struct SocksRequest {
  std::uint8_t command = 0;
  Destination destination;
  std::size_t length = 0;
  // When the parse is invalid: the reply the client should get before the close, or 0 for none.
  std::uint8_t refusal = 0;
};

Parse parseSocksGreeting(std::span<const std::uint8_t> bytes, SocksGreeting& out);
Parse parseSocksRequest(std::span<const std::uint8_t> bytes, SocksRequest& out);
// A reply with the bound address 0.0.0.0:0.
std::array<std::uint8_t, 10> socksReply(std::uint8_t code);

}  // namespace tavrin::proxy
