// What the engine's end-to-end tests run against: threads serving an io_context, an echo server
// on loopback, blocking client sockets with time limits, and a TLS client for speaking VLESS by hand.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "engines/proxy/engine.hpp"

namespace boost::asio {
class io_context;
}

namespace tavrin::proxy::test {

// An io_context served by two threads until destruction.
class IoThreads {
 public:
  IoThreads();
  ~IoThreads();
  boost::asio::io_context& io() { return *io_; }

 private:
  std::unique_ptr<boost::asio::io_context> io_;
  std::vector<std::thread> threads_;
};

// Echoes every byte on 127.0.0.1 and answers an end of input with its own; counts connections.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  struct State;
  std::unique_ptr<State> state_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
};

// Reads the document, applies the test limits and starts the engine; fails the test otherwise.
std::unique_ptr<Engine> startEngine(boost::asio::io_context& io, const std::string& document);

// A blocking TCP connection to 127.0.0.1 whose reads and writes give up after 5 seconds.
class Client {
 public:
  explicit Client(int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(const std::string& bytes);
  // Exactly `count` bytes, or what came before the end, an error or the time limit.
  std::string read(std::size_t count);
  // Everything until the peer ends; `ended` says whether it did so in time.
  std::string readToEnd(bool* ended = nullptr);
  void shutdownSend();

  // SOCKS5 without authentication, then CONNECT to host:port (IPv4 text or a name); the reply code.
  int socksConnect(const std::string& host, int port);

 private:
  int fd_ = -1;
};

// TLS over a Client, verifying the server against `caPem` and `name`; `version` (e.g.
// TLS1_2_VERSION) pins the protocol version, 0 lets the two sides agree.
class TlsClient {
 public:
  TlsClient(int port, const std::string& caPem, const std::string& name, int version = 0);
  ~TlsClient();
  bool handshaken() const { return ok_; }
  int version() const { return SSL_version(ssl_); }
  bool send(const std::string& bytes);
  std::string read(std::size_t count);
  std::string readToEnd(bool* ended = nullptr);

 private:
  Client tcp_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// A VLESS TCP request header for `uuidText` to an IPv4 address (4 bytes) or a name.
std::string vlessHeader(const std::string& uuidText, const std::string& host, int port);

}  // namespace tavrin::proxy::test
