/*
 * Makes a random UUID: 16 random bytes, version 4 forced into byte 6 and the variant into byte 8,
 * cut as 8-4-4-4-12 hex digits.
 */
#include "cli/pair.hpp"

#include "core/tokens.hpp"

namespace tavrin::cli {

std::string newUUID() {
  std::vector<std::uint8_t> bytes = randomBytes(16);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  std::string hex = hexEncode(bytes.data(), bytes.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace tavrin::cli
