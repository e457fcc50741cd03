/*
 * Turns a password and salt into the stored scrypt digest through OpenSSL, and supplies the hex
 * decoding and the constant-time comparison used around secrets. The functions share no mutable
 * state.
 */
#include "manager/auth/credentials.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "core/tokens.hpp"

namespace tavrin {
namespace {

constexpr std::uint64_t kScryptN = 16384;
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;
constexpr std::size_t kDigestBytes = 64;
// 0 keeps OpenSSL's default memory cap (32 MiB), which the 16 MiB these parameters need fits.
constexpr std::uint64_t kScryptMaxMemory = 0;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> adminDigest(std::string_view password, std::span<const std::uint8_t> salt) {
  // An empty span may carry a null pointer, so scrypt gets the address of a real byte together
  // with length 0.
  static const std::uint8_t kNoSalt = 0;
  std::uint8_t key[kDigestBytes];
  if (EVP_PBE_scrypt(password.data(), password.size(), salt.empty() ? &kNoSalt : salt.data(), salt.size(), kScryptN,
                     kScryptR, kScryptP, kScryptMaxMemory, key, sizeof key) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return failPlain(std::string("scrypt: ") + reason);
  }
  std::string hex = hexEncode(key, sizeof key);
  // Wipes the raw key from the stack; a plain memset just before the return could be optimised
  // away.
  OPENSSL_cleanse(key, sizeof key);
  return hex;
}

// Two empty texts compare equal, so a caller whose secret may be blank must rule that out first.
bool equalConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// An odd length or one bad digit refuses the whole text, while empty text gives an empty vector.
// For "4f" the digits 4 and 15 give 4 << 4 | 15 = 79.
std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]);
    int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace tavrin
