#include "engines/proxy/protocol/socks.hpp"

#include <algorithm>

#include "engines/proxy/protocol/address_codec.hpp"

namespace tavrin::proxy {
namespace {

constexpr std::uint8_t version = 5;
constexpr std::uint8_t methodNoAuth = 0;

}  // namespace

Parse parseSocksGreeting(std::span<const std::uint8_t> bytes, SocksGreeting& out) {
  if (bytes.empty()) return Parse::incomplete;
  if (bytes[0] != version) return Parse::invalid;
  if (bytes.size() < 2) return Parse::incomplete;
  std::size_t count = bytes[1];
  if (count == 0) return Parse::invalid;
  if (bytes.size() < 2 + count) return Parse::incomplete;
  auto methods = bytes.subspan(2, count);
  out.noAuthOffered = std::find(methods.begin(), methods.end(), methodNoAuth) != methods.end();
  out.length = 2 + count;
  return Parse::complete;
}

Parse parseSocksRequest(std::span<const std::uint8_t> bytes, SocksRequest& out) {
  out.refusal = 0;
  if (bytes.empty()) return Parse::incomplete;
  if (bytes[0] != version) return Parse::invalid;
  if (bytes.size() < 4) return Parse::incomplete;
  if (bytes[2] != 0) return Parse::invalid;
  out.command = bytes[1];
  AddressKind kind;
  switch (bytes[3]) {
    case 1: kind = AddressKind::ipv4; break;
    case 3: kind = AddressKind::domain; break;
    case 4: kind = AddressKind::ipv6; break;
    default:
      out.refusal = socksAddressNotSupported;
      return Parse::invalid;
  }
  std::size_t pos = 4;
  Parse p = readAddress(bytes, pos, kind, out.destination);
  if (p == Parse::invalid) out.refusal = socksGeneralFailure;
  if (p != Parse::complete) return p;
  if (bytes.size() < pos + 2) return Parse::incomplete;
  out.destination.port = static_cast<std::uint16_t>(bytes[pos] << 8 | bytes[pos + 1]);
  out.length = pos + 2;
  return Parse::complete;
}

std::array<std::uint8_t, 10> socksReply(std::uint8_t code) {
  return {version, code, 0, 1, 0, 0, 0, 0, 0, 0};
}

}  // namespace tavrin::proxy
