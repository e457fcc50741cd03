// One TCP connection, plain or TLS, used by readiness: wait until the socket can be read or
// written, then move bytes without blocking. An idle connection therefore holds no buffer.
// Every call runs on the connection's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>

#include <openssl/ssl.h>

#include "core/error.hpp"
#include "engines/proxy/net/asio.hpp"

namespace tavrin::proxy {

struct IoResult {
  std::size_t bytes = 0;
  error_code error;         // would_block: wait as `wantWrite` says, then try again
  bool wantWrite = false;
};

class Connection {
 public:
  explicit Connection(tcp::socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  tcp::socket& socket() { return socket_; }
  // When a read or a write last moved a byte (at first, when the connection was made).
  std::chrono::steady_clock::time_point lastMoved() const { return lastMoved_; }

  // From now on the connection speaks TLS; `verifyName` (client side) is the SNI and the name the
  // certificate must carry.
  Result<void> startTls(SSL_CTX* context, bool server, const std::string& verifyName);
  Task<error_code> handshake();

  // Bytes already decrypted or received that a read returns without waiting.
  bool hasBuffered() const;
  // Before an idle wait: the TLS library gives its record buffers back unless they still hold
  // bytes. Its own release on reading does not happen on every path, and a read-ahead buffer
  // held through a long wait costs every idle connection.
  void releaseIdleBuffers();
  IoResult tryRead(std::span<std::uint8_t> buffer);
  IoResult tryWrite(std::span<const std::uint8_t> bytes);
  // The socket's own wait, with no coroutine frame of ours around it: idle connections wait here.
  Task<std::tuple<error_code>> wait(bool forWrite);
  // Waits for and returns at least one byte, or the end (eof) or an error.
  Task<IoResult> readSome(std::span<std::uint8_t> buffer);
  Task<error_code> writeAll(std::span<const std::uint8_t> bytes);
  // Ends our sending side (close_notify on TLS, then a TCP half-close); reading goes on.
  Task<void> shutdownSend();
  void close();

 private:
  IoResult sslResult(int status, std::size_t bytes);

  tcp::socket socket_;
  SSL* ssl_ = nullptr;
  std::chrono::steady_clock::time_point lastMoved_ = std::chrono::steady_clock::now();
};

}  // namespace tavrin::proxy
