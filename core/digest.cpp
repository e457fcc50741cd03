#include "core/digest.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

#include "core/read_file.hpp"
#include "core/tokens.hpp"

namespace tavrin {

std::string sha256(std::string_view bytes) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

std::string sha256Hex(std::string_view bytes) {
  std::string digest = sha256(bytes);
  return hexEncode(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

Result<std::string> sha256FileHex(const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return failPlain("sha256: no digest context");
  }
  auto read = readFilePieces(path, [&context](std::string_view piece) -> Result<void> {
    if (EVP_DigestUpdate(context.get(), piece.data(), piece.size()) != 1) return failPlain("sha256: update failed");
    return {};
  });
  if (!read) return fail(read.error());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (EVP_DigestFinal_ex(context.get(), digest, nullptr) != 1) return failPlain("sha256: final failed");
  return hexEncode(digest, sizeof digest);
}

}  // namespace tavrin
