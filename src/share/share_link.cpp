/*
 * Builds the text of a share link, percent-encoding the user's identity, TLS name and label so
 * that none of them can end a part of the URI early.
 */
#include "share/share_link.hpp"

#include "core/host_port.hpp"

namespace tavrin {

std::string percentEncode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0-15 for bytes above 0x7f; a space (0x20) becomes "%20".
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0f];
    }
  }
  return out;
}

std::string shareLinkText(const ShareLink& link) {
  std::string text = "vless://" + percentEncode(link.userId) + "@" + joinHostPort(link.host, link.port) +
                     "?encryption=none&security=tls&sni=" + percentEncode(link.serverName) + "&type=tcp";
  if (link.pin) text += "&pcs=" + *link.pin;
  return text + "#" + percentEncode(link.name);
}

}  // namespace tavrin
