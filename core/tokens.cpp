/*
 * Draws random bytes from OpenSSL and turns them into integers or into URL-safe base64 and hex
 * text. The token functions take their length in random bytes, not characters, and all randomness
 * here comes through randomBytes, which ends the process rather than return a buffer that was not
 * filled.
 */
#include "core/tokens.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavrin {

std::vector<std::uint8_t> randomBytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // A request for zero bytes skips the draw and gives an empty vector.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    std::fprintf(stderr, "random source failed: %s\n", reason);
    std::abort();
  }
  return out;
}

std::uint64_t randomUint64() {
  auto bytes = randomBytes(sizeof(std::uint64_t));
  std::uint64_t v;
  std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

// 16 random bytes give 22 characters, as no padding is added.
std::string tokenURLSafe(std::size_t n) {
  auto bytes = randomBytes(n);
  return base64URL(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string base64URL(std::string_view text) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  auto byte = [&](std::size_t i) -> std::uint32_t { return static_cast<unsigned char>(text[i]); };
  const std::size_t n = text.size();
  std::string out;
  // The exact unpadded length: 1, 2 or 3 bytes give 2, 3 or 4 characters.
  out.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(alphabet[(v >> shift) & 63]);
  }
  if (n - i == 1) {
    // The lone byte fills the top 8 of 24 bits, so two digits cover it: "A" (0x41) becomes "QQ".
    std::uint32_t v = byte(i) << 16;
    for (int shift : {18, 12}) out.push_back(alphabet[(v >> shift) & 63]);
  } else if (n - i == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    for (int shift : {18, 12, 6}) out.push_back(alphabet[(v >> shift) & 63]);
  }
  return out;
}

std::string hexEncode(const std::uint8_t* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// 16 random bytes give 32 characters.
std::string tokenHex(std::size_t n) {
  auto bytes = randomBytes(n);
  return hexEncode(bytes.data(), bytes.size());
}

}  // namespace tavrin
