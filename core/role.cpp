/*
 * Converts a role to its text and back; parseRole compares against roleName, so each spelling is
 * held in one place.
 */
#include "core/role.hpp"

#include <string>

namespace tavrin {
namespace {

// A text quoted as a string literal, with escapes for anything that is not printable.
std::string quotedLiteral(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    // A signed char would make bytes from 0x80 up negative and so below 0x20; as unsigned they
    // pass through unchanged.
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      // Byte 0x1b becomes \x1b: high digit 1, low digit b.
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string_view roleName(Role role) { return role == Role::relay ? "relay" : "connector"; }

Result<Role> parseRole(std::string_view text) {
  for (Role role : {Role::relay, Role::connector}) {
    if (text == roleName(role)) return role;
  }
  return failPlain("unknown role " + quotedLiteral(text));
}

}  // namespace tavrin
