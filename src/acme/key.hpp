// The ECDSA P-256 keys of ACME: the account's, which signs every request, and a certificate's.
// The account key is known to the server by its JWK (RFC 7517) and its thumbprint (RFC 7638),
// which also binds each challenge's key authorization to the account.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavrin::acme {

class EcKey {
 public:
  // A fresh P-256 key from the system's cryptographic source.
  static EcKey generate();
  // An unencrypted PEM private key, which must be P-256.
  static Result<EcKey> fromPem(std::string_view pem);

  // The private key as PKCS #8 PEM, for the state directory's secrets.
  [[nodiscard]] std::string privatePem() const;
  [[nodiscard]] EVP_PKEY* get() const { return key_.get(); }

  // The public key as a JWK: {"crv":"P-256","kty":"EC","x":...,"y":...}, coordinates of 32 bytes.
  [[nodiscard]] json::Object jwk() const;
  [[nodiscard]] std::string thumbprint() const;

 private:
  explicit EcKey(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// A JWK's thumbprint: base64url(SHA-256(its members in lexicographic order, no white space)).
// The object must hold the key type's required members only.
std::string jwkThumbprint(const json::Object& jwk);

// token "." thumbprint: what a challenge proves the account holds.
std::string keyAuthorization(std::string_view token, const EcKey& accountKey);

}  // namespace tavrin::acme
