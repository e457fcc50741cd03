/*
 * Moves bytes over a non-blocking socket, directly or through OpenSSL, and reports both ways in
 * the same IoResult. tryRead and tryWrite never wait and return would_block when the socket is not
 * ready; readSome, writeAll and handshake loop around such an attempt and wait in the direction
 * that wantWrite names. For TLS, startTls must come before handshake. sslResult has to follow its
 * OpenSSL call directly, because it reads error state that belongs to the thread.
 */
#include "engines/proxy/net/connection.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/error.hpp>

#include "core/ip.hpp"
#include "platform/socket.hpp"
#include "engines/proxy/tls/socket_bio.hpp"
#include "engines/proxy/tls/tls_context.hpp"

namespace tavrin::proxy {

Connection::Connection(tcp::socket socket) : socket_(std::move(socket)) {
  error_code ignored;
  if (socket_.is_open()) socket_.non_blocking(true, ignored);
}

Connection::~Connection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

Result<void> Connection::startTls(SSL_CTX* context, bool server, const std::string& verifyName) {
  error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return fail(Error::system(std::error_code(ec.value(), std::system_category())));
  ssl_ = SSL_new(context);
  BIO* bio = ssl_ != nullptr ? newSocketBio(socket_.native_handle()) : nullptr;
  if (bio == nullptr) return failPlain("cannot create TLS session");
  // The session takes over the BIO, one reference serving both directions, so SSL_free alone
  // releases it.
  SSL_set_bio(ssl_, bio, bio);
  if (server) {
    SSL_set_accept_state(ssl_);
    return {};
  }
  SSL_set_connect_state(ssl_);
  offerLatestSession(ssl_);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  // An IP address is checked against the certificate's IP entries and sent without SNI, which
  // carries only host names; a name is sent as SNI and checked as a host.
  if (parseIP(verifyName)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, verifyName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, verifyName.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, verifyName.c_str(), verifyName.size());
  }
  return {};
}

IoResult Connection::sslResult(int status, std::size_t bytes) {
  if (status == 1) return {bytes, {}, false};
  switch (SSL_get_error(ssl_, status)) {
    // A TLS read may have to wait for writability and a write for readability, so the direction
    // comes from OpenSSL and not from the caller's operation.
    case SSL_ERROR_WANT_READ: return {0, asio::error::would_block, false};
    case SSL_ERROR_WANT_WRITE: return {0, asio::error::would_block, true};
    case SSL_ERROR_ZERO_RETURN: return {0, asio::error::eof, false};
    case SSL_ERROR_SYSCALL: {
      unsigned long code = ERR_get_error();
      int error = platform::lastSocketError();
      // Neither a queued error nor a socket error means that the peer closed without close_notify,
      // which counts as an ordinary end of input. A queued error alone becomes the general I/O
      // error below.
      if (code == 0 && error == 0) return {0, asio::error::eof, false};
      return {0, error_code(error != 0 ? error : platform::kSocketIoError, boost::system::system_category()), false};
    }
    default: {
      unsigned long code = ERR_get_error();
      ERR_clear_error();
      return {0, error_code(static_cast<int>(code), asio::error::get_ssl_category()), false};
    }
  }
}

Task<error_code> Connection::handshake() {
  for (;;) {
    if (!socket_.is_open()) co_return asio::error::bad_descriptor;
    // Other connections on this thread may have left errors behind, and SSL_get_error would take
    // them for this call's. No suspension may come between clearing, calling and sslResult, or
    // other work could run in between.
    ERR_clear_error();
    platform::clearSocketError();
    IoResult r = sslResult(SSL_do_handshake(ssl_), 0);
    if (!r.error) co_return error_code{};
    if (r.error != asio::error::would_block) co_return r.error;
    if (auto [ec] = co_await wait(r.wantWrite); ec) co_return ec;
  }
}

bool Connection::hasBuffered() const { return ssl_ != nullptr && SSL_has_pending(ssl_) == 1; }

void Connection::releaseIdleBuffers() {
  if (ssl_ != nullptr) SSL_free_buffers(ssl_);  // refuses, harmlessly, while bytes are pending
}

IoResult Connection::tryRead(std::span<std::uint8_t> buffer) {
  if (!socket_.is_open()) return {0, asio::error::bad_descriptor, false};
  if (ssl_ == nullptr) {
    error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    return {n, ec, false};
  }
  // A record at a time, until the buffer is full or nothing more has arrived.
  std::size_t total = 0;
  while (total < buffer.size()) {
    ERR_clear_error();
    platform::clearSocketError();
    std::size_t n = 0;
    int status = SSL_read_ex(ssl_, buffer.data() + total, buffer.size() - total, &n);
    IoResult r = sslResult(status, n);
    if (r.error) {
      if (total > 0) break;  // report the bytes now, the condition on the next call
      return r;
    }
    total += r.bytes;
    // Nothing more to decrypt: a further read would find the socket empty and leave the TLS
    // library holding a record buffer through the wait, on every idle connection.
    error_code ec;
    if (!hasBuffered() && socket_.available(ec) == 0) break;
  }
  return {total, {}, false};
}

IoResult Connection::tryWrite(std::span<const std::uint8_t> bytes) {
  if (!socket_.is_open()) return {0, asio::error::bad_descriptor, false};
  if (ssl_ == nullptr) {
    error_code ec;
    std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    // A plain write that would block waits for writability; wantWrite is set on success too, but
    // matters only with would_block.
    return {n, ec, true};
  }
  ERR_clear_error();
  platform::clearSocketError();
  std::size_t n = 0;
  int status = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
  return sslResult(status, n);
}

Task<std::tuple<error_code>> Connection::wait(bool forWrite) {
  return socket_.async_wait(forWrite ? tcp::socket::wait_write : tcp::socket::wait_read, useTask);
}

Task<IoResult> Connection::readSome(std::span<std::uint8_t> buffer) {
  for (;;) {
    IoResult r = tryRead(buffer);
    if (r.error != asio::error::would_block) co_return r;
    if (auto [ec] = co_await wait(r.wantWrite); ec) co_return IoResult{0, ec, false};
  }
}

Task<error_code> Connection::writeAll(std::span<const std::uint8_t> bytes) {
  // A write may take part of the bytes: if 10000 of 16000 go out, the loop offers the last 6000.
  // After would_block the same span is offered again, as OpenSSL requires of a retried write.
  while (!bytes.empty()) {
    IoResult r = tryWrite(bytes);
    if (r.error == asio::error::would_block) {
      if (auto [ec] = co_await wait(r.wantWrite); ec) co_return ec;
      continue;
    }
    if (r.error) co_return r.error;
    bytes = bytes.subspan(r.bytes);
  }
  co_return error_code{};
}

Task<void> Connection::shutdownSend() {
  while (ssl_ != nullptr && socket_.is_open()) {
    ERR_clear_error();
    int status = SSL_shutdown(ssl_);
    // 0 means that the peer's close_notify has not come yet, which is no reason to wait, since
    // only the sending side ends here.
    if (status >= 0) break;  // close_notify is out
    // On other errors the close_notify is given up, but the TCP half-close below still happens.
    if (SSL_get_error(ssl_, status) != SSL_ERROR_WANT_WRITE) break;
    if (auto [ec] = co_await wait(true); ec) break;
  }
  ERR_clear_error();
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

// Ends pending waits with operation_aborted; later reads, writes and handshakes see the closed
// socket and return bad_descriptor. The TLS session stays until the destructor.
void Connection::close() {
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace tavrin::proxy
