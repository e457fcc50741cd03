// The page address a desktop child writes into its record, and the checks it must pass before the
// desktop side posts anything to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::desktop {

struct DesktopAddress {
  std::string scheme;      // "http" or "https"
  std::string host;        // "127.0.0.1" with ":port" when the address names one
  std::uint16_t port = 0;  // the named port, else the scheme's default
  bool hasPort = false;

  // scheme "://" host, the page's origin.
  std::string origin() const { return scheme + "://" + host; }
};

// The address, when it is http or https on the host 127.0.0.1 exactly, with the path "/desktop"
// exactly, no user part and no query (a fragment is allowed: it carries the launch token).
std::optional<DesktopAddress> parseDesktopAddress(std::string_view url);

}  // namespace tavrin::desktop
