// One TCP connection, plain or TLS, used by readiness: wait until the socket can be read or
// written, then move bytes without blocking, so an idle connection holds no buffer of ours and,
// once released, none of the TLS library's. OpenSSL reads and writes the socket itself (our
// socket BIO), with no copy through memory BIOs. Both engines use it for every TLS leg.
//
// A peer that ends its stream without close_notify has cut it: reads report stream_truncated, not
// the end of stream, so a relay passes the cut on (closes) instead of a clean half-close that
// would tell the other side the data was complete. A plain connection's end is always eof.
// Every call runs on the connection's executor; one read and one write may be in progress together.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>

#include "core/error.hpp"
#include "engines/common/asio.hpp"

namespace tavrin::engines {

struct IoResult {
  std::size_t bytes = 0;
  error_code error;  // would_block: wait as `wantWrite` says, then try again
  bool wantWrite = false;
};

// True for both ways a stream can end: eof (close_notify, or a plain end) and a cut TLS stream.
bool endedByPeer(const error_code& ec);

class TlsStream {
 public:
  enum class Side { client, server };

  explicit TlsStream(tcp::socket socket);
  ~TlsStream();
  // The moved-from stream is closed; the TLS state, whose BIO names the descriptor, comes along.
  TlsStream(TlsStream&& other) noexcept;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  TlsStream& operator=(TlsStream&&) = delete;

  // Closing the socket ends every wait in progress, and no later call touches the descriptor.
  tcp::socket& socket() { return socket_; }
  asio::any_io_executor executor() { return socket_.get_executor(); }
  // When a read or a write last moved a byte (at first, when the stream was made).
  std::chrono::steady_clock::time_point lastMoved() const { return lastMoved_; }

  // From now on the stream speaks TLS. A client checks the server's certificate against
  // `peerName` (see expectPeerName) and offers the context's kept session, if it has one.
  Result<void> startTls(SSL_CTX* context, Side side, const std::string& peerName = "");
  // Bytes already read from the socket elsewhere, which the TLS reader takes before the socket's
  // own; set before startTls.
  void replayFirst(std::string bytes) { replay_ = std::move(bytes); }
  Task<error_code> handshake();
  SSL* ssl() { return ssl_; }

  // Bytes already decrypted, received or still to replay that a read takes without waiting.
  bool hasBuffered() const;
  // Before an idle wait: the TLS library gives its record buffers back unless they still hold bytes.
  void releaseIdleBuffers();
  IoResult tryRead(std::span<std::uint8_t> buffer);
  IoResult tryWrite(std::span<const std::uint8_t> bytes);
  // The socket's own wait, with no coroutine frame of ours around it: idle connections wait here.
  Task<std::tuple<error_code>> wait(bool forWrite);
  // At least one byte, or the end or an error.
  Task<IoResult> readSome(std::span<std::uint8_t> buffer);
  Task<error_code> readExactly(std::span<std::uint8_t> buffer);
  // Returns when every byte has been handed to the socket.
  Task<error_code> writeAll(std::span<const std::uint8_t> bytes);
  // Ends our sending side (close_notify on TLS, then a TCP half-close); reading goes on.
  Task<void> shutdownSend();
  void close();

 private:
  // Sends what the socket BIO gathered; every writeAll ends with it.
  Task<error_code> flush();
  IoResult sslResult(int status, std::size_t bytes);

  tcp::socket socket_;
  SSL* ssl_ = nullptr;
  std::string replay_;  // until startTls hands it to the socket BIO
  std::chrono::steady_clock::time_point lastMoved_ = std::chrono::steady_clock::now();
};

}  // namespace tavrin::engines
