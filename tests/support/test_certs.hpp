// Certificates for the tests, made once per test program with OpenSSL: a CA, a server
// certificate it signed for "relay.test" and 127.0.0.1, a client certificate it signed, an
// unrelated self-signed certificate, and keys that belong to none of them.
#pragma once

#include <string>

namespace tavrin::test {

inline constexpr const char* kServerName = "relay.test";

struct TestCerts {
  std::string caPem;         // the CA certificate, PEM text
  std::string caFile;        // path: the CA certificate alone
  std::string serverCert;    // path: the server certificate followed by the CA
  std::string serverKey;     // path: its private key
  std::string clientCert;    // path: a client certificate the CA signed
  std::string clientKey;     // path: its private key
  std::string otherCert;     // path: a self-signed certificate for "relay.test", no CA's
  std::string otherKey;      // path: its private key (EC, like every certificate's here)
  std::string otherPem;      // the self-signed certificate, PEM text
  std::string otherTypeKey;  // path: an Ed25519 key, of another type than every certificate here
  std::string notACert;      // path: a file holding no certificate (a private key)
};

// Files live in a folder removed when the test program ends.
const TestCerts& testCerts();

// The SHA-256 fingerprint of a PEM certificate file as openssl's own command reports it, in
// upper-case hex without the colons.
std::string opensslFingerprint(const std::string& pemFile);

}  // namespace tavrin::test
