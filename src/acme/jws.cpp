/*
 * Builds the signed JSON body of an ACME request. signedRequest encodes the protected header and
 * payload, has signES256 sign the two joined by a dot, and returns all three parts as one object.
 * A signing failure aborts the process, so callers have no error to handle.
 */
#include "acme/jws.hpp"

#include <openssl/ecdsa.h>

#include <cstdlib>
#include <memory>

#include "core/tokens.hpp"

namespace tavrin::acme {

std::string signES256(const EcKey& key, std::string_view signingInput) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t derSize = 0;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &derSize, reinterpret_cast<const unsigned char*>(signingInput.data()),
                     signingInput.size()) != 1) {
    std::abort();  // signing with a valid P-256 key fails only in a broken OpenSSL
  }
  // The first call gave only an upper bound; the second sets derSize to the bytes really written,
  // which is the length the parser must get.
  std::string der(derSize, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(der.data()), &derSize,
                     reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) != 1) {
    std::abort();
  }
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(
      d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derSize)), ECDSA_SIG_free);
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // Padding keeps each number at 32 bytes: an r of 31 bytes gets a leading zero, so s still starts
  // at offset 32.
  if (!signature || BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), out, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), out + 32, 32) != 32) {
    std::abort();
  }
  return raw;
}

std::string signedRequest(const EcKey& key, const JwsHeader& header, const std::optional<json::Value>& payload) {
  json::Object protectedHeader{{"alg", "ES256"}, {"nonce", header.nonce}, {"url", header.url}};
  if (header.kid.empty()) {
    protectedHeader.emplace("jwk", key.jwk());
  } else {
    protectedHeader.emplace("kid", header.kid);
  }
  std::string protectedPart = base64URL(jsonText(protectedHeader));
  // With no payload the signed text still ends in the dot after the protected part.
  std::string payloadPart = payload ? base64URL(jsonText(*payload)) : "";
  std::string signature = base64URL(signES256(key, protectedPart + "." + payloadPart));
  return jsonText(json::Object{{"payload", payloadPart}, {"protected", protectedPart}, {"signature", signature}});
}

}  // namespace tavrin::acme
