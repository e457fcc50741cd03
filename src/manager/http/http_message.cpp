/*
 * Finds headers by scanning the list in order with one case-blind name comparison, which setHeader
 * shares to replace entries, and reduces addresses to their host.
 */
#include "manager/http/http_message.hpp"

#include <algorithm>
#include <cctype>

namespace tavrin {

bool headerNameEquals(std::string_view a, std::string_view b) {
  // Taking unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
  // which is undefined behaviour.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The view points into this request's headers, so it must not outlive or survive changes to
    // them.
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
  // Erasing first means setting "etag" over "ETag" leaves one entry, now last.
  std::erase_if(headers, [name](const auto& h) { return headerNameEquals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (headerNameEquals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string hostPart(std::string_view address) {
  if (auto split = splitHostPort(address)) return split->host;
  return std::string(address);
}

}  // namespace tavrin
