#include "core/digest.hpp"

#include <openssl/sha.h>

#include "core/tokens.hpp"

namespace tavrin {

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hexEncode(digest, sizeof digest);
}

}  // namespace tavrin
