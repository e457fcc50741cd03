#include "engines/proxy/protocol/vless.hpp"

#include <algorithm>

#include "engines/proxy/protocol/address_codec.hpp"

namespace tavrin::proxy {
namespace {

constexpr std::uint8_t version = 0;
constexpr std::uint8_t typeIPv4 = 1;
constexpr std::uint8_t typeDomain = 2;
constexpr std::uint8_t typeIPv6 = 3;

}  // namespace

Parse parseVlessRequest(std::span<const std::uint8_t> bytes, VlessRequest& out) {
  if (bytes.empty()) return Parse::incomplete;
  if (bytes[0] != version) return Parse::invalid;
  if (bytes.size() < 18) return Parse::incomplete;
  std::copy(bytes.begin() + 1, bytes.begin() + 17, out.user.begin());
  std::size_t pos = 18 + bytes[17];  // addons are skipped: no addon changes a TCP stream
  if (bytes.size() <= pos) return Parse::incomplete;
  out.command = bytes[pos++];
  if (out.command == vlessCommandMux) {
    out.destination = {};
    out.length = pos;
    return Parse::complete;
  }
  if (out.command != vlessCommandTCP && out.command != vlessCommandUDP) return Parse::invalid;
  if (bytes.size() < pos + 3) return Parse::incomplete;
  out.destination.port = static_cast<std::uint16_t>(bytes[pos] << 8 | bytes[pos + 1]);
  pos += 2;
  std::uint8_t type = bytes[pos++];
  AddressKind kind;
  switch (type) {
    case typeIPv4: kind = AddressKind::ipv4; break;
    case typeDomain: kind = AddressKind::domain; break;
    case typeIPv6: kind = AddressKind::ipv6; break;
    default: return Parse::invalid;
  }
  Parse p = readAddress(bytes, pos, kind, out.destination);
  if (p != Parse::complete) return p;
  out.length = pos;
  return Parse::complete;
}

void appendVlessRequest(std::vector<std::uint8_t>& out, const UserId& user, const Destination& destination) {
  out.push_back(version);
  out.insert(out.end(), user.begin(), user.end());
  out.push_back(0);  // no addons
  out.push_back(vlessCommandTCP);
  out.push_back(static_cast<std::uint8_t>(destination.port >> 8));
  out.push_back(static_cast<std::uint8_t>(destination.port & 0xff));
  appendAddress(out, destination, typeIPv4, typeDomain, typeIPv6);
}

Parse parseVlessResponse(std::span<const std::uint8_t> bytes, std::size_t& length) {
  if (bytes.empty()) return Parse::incomplete;
  if (bytes[0] != version) return Parse::invalid;
  if (bytes.size() < 2) return Parse::incomplete;
  std::size_t total = 2 + bytes[1];
  if (bytes.size() < total) return Parse::incomplete;
  length = total;
  return Parse::complete;
}

}  // namespace tavrin::proxy
