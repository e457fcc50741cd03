// The VLESS (version 0) wire format, as pure functions over bytes.
// Request: version, 16-byte user id, addons length + addons, command, then for TCP and UDP the
// port (big endian) and the address (1 IPv4, 2 domain, 3 IPv6). Response: version, addons length
// + addons. Payload follows both.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "engines/proxy/protocol/destination.hpp"

namespace tavrin::proxy {

using UserId = std::array<std::uint8_t, 16>;

inline constexpr std::uint8_t vlessCommandTCP = 1;
inline constexpr std::uint8_t vlessCommandUDP = 2;
inline constexpr std::uint8_t vlessCommandMux = 3;
// Longest request header: version, id, 255 bytes of addons, command, port, a 255-byte name.
inline constexpr std::size_t vlessMaxRequest = 1 + 16 + 1 + 255 + 1 + 2 + 1 + 1 + 255;

struct VlessRequest {
  UserId user{};
  std::uint8_t command = 0;
  Destination destination;  // empty for mux
  std::size_t length = 0;   // header bytes; the payload starts here
};

Parse parseVlessRequest(std::span<const std::uint8_t> bytes, VlessRequest& out);
// Appends the header of a TCP request.
void appendVlessRequest(std::vector<std::uint8_t>& out, const UserId& user, const Destination& destination);
// On complete, `length` is the response header's size.
Parse parseVlessResponse(std::span<const std::uint8_t> bytes, std::size_t& length);

}  // namespace tavrin::proxy
