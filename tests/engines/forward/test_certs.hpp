// Certificates made once per test run with the openssl command: a CA, a server certificate it
// signed for "relay.test", and an unrelated CA that must not be trusted.
#pragma once

#include <string>

namespace tavrin::forward::test {

struct TestCerts {
  std::string caFile;          // the CA that signed the server certificate
  std::string serverCertFile;  // for relay.test and 127.0.0.1
  std::string serverKeyFile;
  std::string otherCaFile;     // an unrelated CA
  std::string otherKeyFile;    // a key that matches no certificate here
};

inline constexpr const char* kServerName = "relay.test";

const TestCerts& testCerts();

}  // namespace tavrin::forward::test
