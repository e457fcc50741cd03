#include "manager/http_message.hpp"

#include <algorithm>
#include <cctype>

namespace tavrin {

bool headerNameEquals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (headerNameEquals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Request::headerValues(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : headers) {
    if (headerNameEquals(key, name)) values.emplace_back(value);
  }
  return values;
}

void Response::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [name](const auto& h) { return headerNameEquals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (headerNameEquals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<HostPort> splitHostPort(std::string_view address) {
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return std::nullopt;
    return HostPort{std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // an IPv6 literal needs brackets
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::string hostPart(std::string_view address) {
  if (auto split = splitHostPort(address)) return split->host;
  return std::string(address);
}

}  // namespace tavrin
