#include "core/host_port.hpp"

#include <charconv>

namespace tavrin {

std::optional<HostPort> splitHostPort(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return HostPort{std::string(host), std::string(port)};
}

std::optional<std::uint16_t> portNumber(std::int64_t value) {
  if (value < 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::int64_t> parseDigits(std::string_view text) {
  // from_chars alone takes a leading '-' for a signed type; only digits are a count here.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;  // beyond 2^63 - 1
  return value;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.size() > 5) return std::nullopt;
  auto value = parseDigits(text);
  return value ? portNumber(*value) : std::nullopt;
}

std::optional<IPEndpoint> parseIPEndpoint(std::string_view address) {
  auto split = splitHostPort(address);
  if (!split) return std::nullopt;
  auto ip = parseIP(split->host);
  auto port = parsePort(split->port);
  if (!ip || !port) return std::nullopt;
  return IPEndpoint{std::move(split->host), std::move(*ip), *port};
}

std::string joinHostPort(std::string_view host, std::uint16_t port) {
  const bool bracketed = host.find(':') != std::string_view::npos;
  std::string text;
  if (bracketed) text += '[';
  text += host;
  if (bracketed) text += ']';
  text += ':';
  text += std::to_string(port);
  return text;
}

std::string joinHostPort(const IPEndpoint& endpoint) { return joinHostPort(endpoint.host, endpoint.port); }

}  // namespace tavrin
