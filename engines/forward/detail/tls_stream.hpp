// TLS over a TCP socket with OpenSSL reading and writing the socket itself. Records go from
// OpenSSL's buffer to the kernel and back without a copy through memory BIOs, and one receive
// takes in every record that has arrived (read-ahead into a large buffer); the records of one write
// leave together in one send. Bulk data so costs far fewer system calls and copies than a stream
// that hands records over one at a time.
// All calls run on the engine's strand; one read and one write may be in progress together.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <tuple>

#include "engines/forward/detail/asio.hpp"

namespace tavrin::forward::detail {

class TlsStream {
 public:
  enum class Side { client, server };

  // The socket may still be closed (a client's, before it connects).
  TlsStream(tcp::socket socket, asio::ssl::context& context);
  template <class Executor>
  TlsStream(const Executor& executor, asio::ssl::context& context) : TlsStream(tcp::socket(executor), context) {}
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Closing the socket ends every operation in progress, and no later one touches the descriptor.
  tcp::socket& socket() { return socket_; }
  SSL* ssl() { return ssl_; }

  asio::awaitable<boost::system::error_code> handshake(Side side);
  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(asio::mutable_buffer buffer);
  asio::awaitable<boost::system::error_code> read(asio::mutable_buffer buffer);   // fills it
  asio::awaitable<boost::system::error_code> write(asio::const_buffer buffer);    // all of it

 private:
  enum class Call { handshake, read, write };
  // Runs one OpenSSL call until it succeeds or fails, waiting on the socket as OpenSSL asks.
  asio::awaitable<std::tuple<boost::system::error_code, int>> drive(Call call, void* data, int size);
  // Sends what the write buffer holds.
  asio::awaitable<boost::system::error_code> flush();

  tcp::socket socket_;
  SSL* ssl_;
};

// The newest resumable session a client got from its server. The next connection offers it, so its
// handshake skips the certificate exchange: the session's certificate was verified when it was made.
// Used on the engine's strand only.
class SessionKeeper {
 public:
  // Before the handshake.
  void offer(TlsStream& stream) const;
  // After the server's first message: its session tickets come just before it.
  void keep(TlsStream& stream);

 private:
  std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> newest_{nullptr, SSL_SESSION_free};
};

}  // namespace tavrin::forward::detail
