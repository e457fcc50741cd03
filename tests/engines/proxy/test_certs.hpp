// Certificates for the engine's tests, made once per test run with OpenSSL: a CA, a server
// certificate it signed for "relay.test" and 127.0.0.1, and an unrelated self-signed one.
#pragma once

#include <string>

namespace tavrin::proxy::test {

struct TestCerts {
  std::string caPem;          // the CA certificate, PEM text
  std::string caFile;         // path: the CA certificate alone
  std::string serverCert;     // path: the server certificate followed by the CA
  std::string serverKey;      // path: its private key
  std::string otherCert;      // path: a self-signed certificate for "relay.test"
  std::string otherKey;       // path: its private key
  std::string otherPem;       // the self-signed certificate, PEM text
  std::string notACert;       // path: a file holding no certificate (a private key)
};

// Files live in a folder removed when the test program ends.
const TestCerts& testCerts();

}  // namespace tavrin::proxy::test
