// The share link of a relay user, in the form the common phone apps import:
//   vless://ID@HOST:PORT?encryption=none&security=tls&sni=NAME&type=tcp[&pcs=PIN]#USER
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin {

struct ShareLink {
  std::string host;        // where the app dials: a host name or an IP address
  std::uint16_t port = 0;
  std::string userId;      // the user's UUID: a credential
  std::string serverName;  // the TLS name the app sends and checks
  std::string name;        // the user's name, shown by the app as the entry's label
  // SHA-256 (upper-case hex) of the certificate the app must trust when no public authority
  // signed the relay's; absent when the system's roots suffice.
  std::optional<std::string> pin;
};

std::string shareLinkText(const ShareLink& link);

// Percent-encodes every byte outside RFC 3986's unreserved set.
std::string percentEncode(std::string_view text);

}  // namespace tavrin
