// A deployment made the way an operator makes one, for tests that need both sides ready: the
// test certificate and key (EC P-256 for "relay.example.com", made once per test binary) are
// written into `folder` as proxy.crt and proxy.key, and the pair command runs in-process with
// them and writes its bundle to folder/bundle. The proxy certificate is also given as the proxy
// CA, so the connector trusts the relay's proxy on loopback. Every call draws fresh identifiers,
// a fresh forwarding token and a fresh forwarding-server identity (an RSA key: about a second).
// `folder` must exist (a TempDir, say); a failure throws std::runtime_error with pair's error.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin::test {

struct PairedBundle {
  std::string root;          // absolute bundle folder
  std::string relayDir;      // root/relay: a relay state directory, saved at revision 1
  std::string connectorDir;  // root/connector: a connector state directory, saved at revision 1
  std::string appFile;       // root/app.json: the app user's client document
  std::string proxyName;     // the proxy's TLS name, "relay.example.com"
};

struct PairSettings {
  std::string host = "127.0.0.1";  // the relay's public host as the connector dials it
  std::int64_t port = 443;         // the public proxy port
};

PairedBundle pairInto(const std::string& folder, const PairSettings& settings = {});

}  // namespace tavrin::test
