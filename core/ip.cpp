#include "core/ip.hpp"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstring>

namespace tavrin {

IPAddress IPAddress::unmapped() const {
  static constexpr std::uint8_t mappedHead[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!v6 || std::memcmp(bytes.data(), mappedHead, 12) != 0) return *this;
  IPAddress v4;
  std::memcpy(v4.bytes.data(), bytes.data() + 12, 4);
  return v4;
}

bool IPAddress::isLoopback() const {
  IPAddress a = unmapped();
  if (!a.v6) return a.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == one;
}

std::optional<IPAddress> parseIP(std::string_view text) {
  if (text.empty() || text.size() > 100) return std::nullopt;
  IPAddress a;
  std::string body(text);
  if (body.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, body.c_str(), a.bytes.data()) != 1) return std::nullopt;
    return a;
  }
  if (auto pct = body.find('%'); pct != std::string::npos) {
    a.zone = body.substr(pct + 1);
    body.resize(pct);
    if (a.zone.empty()) return std::nullopt;
  }
  if (inet_pton(AF_INET6, body.c_str(), a.bytes.data()) != 1) return std::nullopt;
  a.v6 = true;
  return a;
}

bool IPPrefix::contains(const IPAddress& address) const {
  if (address.v6 != base.v6) return false;
  unsigned full = bits / 8;
  if (std::memcmp(address.bytes.data(), base.bytes.data(), full) != 0) return false;
  unsigned rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (address.bytes[full] & mask) == (base.bytes[full] & mask);
}

std::optional<IPPrefix> parsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parseIP(text.substr(0, slash));
  if (!address || !address->zone.empty()) return std::nullopt;
  std::string_view digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  unsigned bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  if (bits > address->bitLength()) return std::nullopt;
  return IPPrefix{*address, bits};
}

}  // namespace tavrin
