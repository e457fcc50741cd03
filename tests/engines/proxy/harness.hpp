// What the engine's end-to-end tests run against: the shared loopback helpers, an engine started
// with the test limits, and a TLS client for speaking VLESS by hand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <openssl/ssl.h>

#include "engines/proxy/engine.hpp"
#include "support/loopback.hpp"

namespace tavrin::proxy::test {

using tavrin::test::EchoServer;
using tavrin::test::IoThreads;
using tavrin::test::TcpClient;

// The document read, with the test limits; fails the test otherwise.
std::optional<Options> testOptions(const std::string& document);

// Reads the document, applies the test limits and starts the engine; fails the test otherwise.
// The idle limit of relayed connections stays the engine's own unless `idleTimeout` is given.
std::unique_ptr<Engine> startEngine(const std::string& document,
                                    std::optional<std::chrono::milliseconds> idleTimeout = std::nullopt);
// The same, with the test limits changed further by `adjust` before the engine is made.
std::unique_ptr<Engine> startEngine(const std::string& document, const std::function<void(Options&)>& adjust);

// TLS over a TcpClient, verifying the server against `caPem` and `name`; `version` (e.g.
// TLS1_2_VERSION) pins the protocol version, 0 lets the two sides agree; `source` is the loopback
// address it connects from.
class TlsClient {
 public:
  TlsClient(int port, const std::string& caPem, const std::string& name, int version = 0,
            const std::string& source = "127.0.0.1");
  ~TlsClient();
  bool handshaken() const { return ok_; }
  int version() const { return SSL_version(ssl_); }
  int fd() const { return tcp_.fd(); }
  bool send(const std::string& bytes);
  std::string read(std::size_t count);
  std::string readToEnd(bool* ended = nullptr);
  // Sends close_notify, then ends our TCP sending side; reading goes on.
  void shutdownSend();

 private:
  TcpClient tcp_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// A VLESS TCP request header for `uuidText` to an IPv4 address (4 bytes) or a name.
std::string vlessHeader(const std::string& uuidText, const std::string& host, int port);

}  // namespace tavrin::proxy::test
