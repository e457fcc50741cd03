/*
 * Computes and compares the proofs of the shared token. The three proof functions differ in label
 * and fields and share mac, which lays these out with the nonce as one byte string and keys
 * HMAC-SHA256 with the token. Both peers must build identical input, so labels, field order and
 * number format are part of the protocol.
 */
#include "engines/forward/wire/proof.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/tokens.hpp"

namespace tavrin::forward::wire {

namespace {

// The length prefix keeps the borders between fields: user "ab" with client "c" gives other bytes
// than "a" with "bc".
void addField(std::vector<std::uint8_t>& out, std::string_view field) {
  out.push_back(static_cast<std::uint8_t>(field.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(field.size()));
  out.insert(out.end(), field.begin(), field.end());
}

Proof mac(std::string_view token, std::string_view label, const Nonce& nonce,
          std::initializer_list<std::string_view> fields) {
  std::vector<std::uint8_t> input;
  addField(input, label);
  // Needs no length prefix, because a nonce is kNonceSize bytes long in every proof.
  input.insert(input.end(), nonce.begin(), nonce.end());
  for (std::string_view f : fields) addField(input, f);
  Proof out{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()), input.data(), input.size(), out.data(),
           &length) == nullptr ||
      length != out.size()) {
    std::abort();  // SHA-256 is always there; a failure here means a broken crypto library
  }
  return out;
}

}  // namespace

Nonce freshNonce() {
  auto bytes = randomBytes(kNonceSize);
  Nonce n{};
  std::copy(bytes.begin(), bytes.end(), n.begin());
  return n;
}

Proof loginProof(std::string_view token, const Nonce& nonce, std::string_view user, std::string_view clientId) {
  return mac(token, "tavrin-forward login", nonce, {user, clientId});
}

Proof pingProof(std::string_view token, const Nonce& loginNonce, std::string_view sessionId, std::uint64_t seq) {
  // Goes in as decimal text, so 10 is the two characters 1 and 0.
  std::string seqText = std::to_string(seq);
  return mac(token, "tavrin-forward heartbeat", loginNonce, {sessionId, seqText});
}

Proof workConnProof(std::string_view token, const Nonce& nonce, std::string_view sessionId) {
  return mac(token, "tavrin-forward work connection", nonce, {sessionId});
}

bool sameProof(const Proof& a, const Proof& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace tavrin::forward::wire
