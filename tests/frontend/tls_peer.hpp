// A TLS endpoint for the entry's tests that runs over memory buffers, so a test sees every byte it
// sends (the ClientHello above all) and may feed it bytes that came some other way (a replayed
// prefix); the handshake and the records are OpenSSL's own.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::test {

class TlsPeer {
 public:
  // A client naming `serverName` (none when empty); it trusts any certificate.
  static TlsPeer client(const std::string& serverName);
  // A server with the certificate chain and key from PEM files.
  static TlsPeer server(const std::string& certFile, const std::string& keyFile);

  // Gives the peer bytes as if they came from the socket.
  void feed(std::string_view bytes);
  // Takes what the peer wrote so far (a client's ClientHello after start).
  std::string output();
  // A client writes its ClientHello; it can then be taken with output().
  void start();
  // Completes the handshake over the blocking socket `fd`; true once it is done.
  bool handshake(int fd);
  bool write(int fd, std::string_view data);
  // The next application data, or nothing when the socket ends or fails first.
  std::optional<std::string> read(int fd);
  // The PEM of the certificate the other side showed; empty before a handshake or without one.
  std::string peerCertificate() const;

 private:
  struct ContextFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  explicit TlsPeer(SSL_CTX* ctx);
  bool flush(int fd);
  bool receive(int fd);

  std::unique_ptr<SSL_CTX, ContextFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
};

// The same handshake in other TLS records: the handshake bytes of `hello` (one record) cut into
// records of at most `recordSize` bytes each.
std::string splitIntoRecords(const std::string& hello, std::size_t recordSize);

}  // namespace tavrin::test
