// Certificates and keys made with OpenSSL for the tests, once per test binary (key generation is
// slow enough that every test making its own would drag).
#pragma once

#include <string>

namespace tavrin::test {

struct TLSFixture {
  std::string certificate;       // self-signed, EC P-256, names relay.example.com
  std::string otherCertificate;  // a second, unrelated one (for chains)
  std::string pkcs8Key;          // the certificate's key, "PRIVATE KEY"
  std::string ecKey;             // SEC 1, "EC PRIVATE KEY"
  std::string rsaKey;            // PKCS #1, "RSA PRIVATE KEY"
  std::string rsaCertificate;    // self-signed with rsaKey, names relay.example.com
  std::string encryptedPKCS8;    // "ENCRYPTED PRIVATE KEY"
  std::string legacyEncrypted;   // "RSA PRIVATE KEY" with Proc-Type and DEK-Info headers
  std::string ed25519Key;        // PKCS #8, "PRIVATE KEY"
  std::string dsaKey;            // PKCS #8, "PRIVATE KEY": OpenSSL reads it, no TLS peer of ours can use it
};

const TLSFixture& tlsFixture();

}  // namespace tavrin::test
