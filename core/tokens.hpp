// Random tokens from the system's cryptographic source. A failing source ends the process:
// no token is ever made from weaker randomness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

std::vector<std::uint8_t> randomBytes(std::size_t n);
std::uint64_t randomUint64();
// URL-safe base64 without padding; 32 bytes give 43 characters.
std::string tokenURLSafe(std::size_t n);
// The same encoding of given bytes (JOSE's base64url).
std::string base64URL(std::string_view bytes);
// 2n lower-case hexadecimal digits.
std::string tokenHex(std::size_t n);
std::string hexEncode(const std::uint8_t* data, std::size_t n);

}  // namespace tavrin
