// One request and one answer of the management server as plain values, so the guards and the
// routes know nothing of sockets or of the HTTP library and can be driven directly by tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/host_port.hpp"

namespace tavrin {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;   // as sent, query included
  HeaderList headers;   // in the order received
  std::string body;     // the bytes read; may be shorter than a declared length
  bool bodyRead = true; // false when the server left a declared body unread (chunked, too long)
  std::string peerHost;   // host part of the peer address (no port, no brackets)
  std::string localHost;  // host part of the address the connection arrived on

  // The first value of a header (names compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string_view> headerValues(std::string_view name) const;
};

struct Response {
  int status = 200;
  HeaderList headers;  // each name once
  std::string body;
  // Run once the answer has been written (the desktop stop).
  std::function<void()> afterWrite;

  void setHeader(std::string_view name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
};

bool headerNameEquals(std::string_view a, std::string_view b);

// "host:port", "[v6]:port" or a bare host -> the host without brackets (the whole text when it
// has no port).
std::string hostPart(std::string_view address);

}  // namespace tavrin
