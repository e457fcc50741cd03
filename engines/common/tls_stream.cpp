#include "engines/common/tls_stream.hpp"

#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>

#include <utility>

#include "engines/common/socket_bio.hpp"
#include "net/socket_calls.hpp"
#include "net/tls_context.hpp"

namespace tavrin::engines {

bool endedByPeer(const error_code& ec) { return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated; }

TlsStream::TlsStream(tcp::socket socket) : socket_(std::move(socket)) {
  error_code ignored;
  if (socket_.is_open()) socket_.non_blocking(true, ignored);
}

TlsStream::TlsStream(TlsStream&& other) noexcept
    : socket_(std::move(other.socket_)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      replay_(std::move(other.replay_)),
      lastMoved_(other.lastMoved_) {}

TlsStream::~TlsStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

Result<void> TlsStream::startTls(SSL_CTX* context, Side side, const std::string& peerName) {
  error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return fail(Error::system(std::error_code(ec.value(), std::system_category())));
  ssl_ = SSL_new(context);
  BIO* bio = ssl_ != nullptr ? newSocketBio(static_cast<net::NativeSocket>(socket_.native_handle()), std::move(replay_)) : nullptr;
  if (bio == nullptr) return failPlain("cannot create TLS session");
  SSL_set_bio(ssl_, bio, bio);
  // The cut-stream policy is the stream's, whatever a context says.
  SSL_clear_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (side == Side::server) {
    SSL_set_accept_state(ssl_);
    return {};
  }
  SSL_set_connect_state(ssl_);
  if (!net::expectPeerName(ssl_, peerName)) return failPlain("cannot set the server name to check");
  net::offerKeptSession(ssl_);
  return {};
}

IoResult TlsStream::sslResult(int status, std::size_t bytes) {
  if (status == 1) return {bytes, {}, false};
  const int callErrno = net::lastSocketError();
  switch (SSL_get_error(ssl_, status)) {
    case SSL_ERROR_WANT_READ: return {0, asio::error::would_block, false};
    case SSL_ERROR_WANT_WRITE: return {0, asio::error::would_block, true};
    case SSL_ERROR_ZERO_RETURN: return {0, asio::error::eof, false};
    case SSL_ERROR_SYSCALL: {
      unsigned long code = ERR_get_error();
      ERR_clear_error();
      if (code == 0 && callErrno == 0) return {0, asio::ssl::error::stream_truncated, false};
      return {0, error_code(callErrno != 0 ? callErrno : net::unexplainedSocketError(), boost::system::system_category()), false};
    }
    default: {
      unsigned long code = ERR_peek_last_error();
      ERR_clear_error();
      // OpenSSL 3 reports an end of stream without close_notify as this protocol error.
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return {0, asio::ssl::error::stream_truncated, false};
      return {0, error_code(static_cast<int>(code), asio::error::get_ssl_category()), false};
    }
  }
}

Task<error_code> TlsStream::handshake() {
  for (;;) {
    if (!socket_.is_open()) co_return asio::error::bad_descriptor;
    ERR_clear_error();
    net::clearSocketError();
    IoResult r = sslResult(SSL_do_handshake(ssl_), 0);
    if (!r.error) co_return error_code{};
    if (r.error != asio::error::would_block) co_return r.error;
    // Waiting for the peer's next flight (a stalled peer may keep us waiting until the deadline):
    // the record buffers and the gathered flight, already sent, are not needed meanwhile.
    if (!r.wantWrite) releaseIdleBuffers();
    if (auto [ec] = co_await wait(r.wantWrite); ec) co_return ec;
  }
}

bool TlsStream::hasBuffered() const {
  return ssl_ != nullptr && (SSL_has_pending(ssl_) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl_)) > 0);
}

void TlsStream::releaseIdleBuffers() {
  if (ssl_ == nullptr) return;
  SSL_free_buffers(ssl_);  // refuses, harmlessly, while bytes are pending
  releaseIdleGather(SSL_get_wbio(ssl_));
}

IoResult TlsStream::tryRead(std::span<std::uint8_t> buffer) {
  // A closed socket's descriptor number may already belong to another connection.
  if (!socket_.is_open()) return {0, asio::error::bad_descriptor, false};
  if (ssl_ == nullptr) {
    error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    if (n > 0) lastMoved_ = std::chrono::steady_clock::now();
    return {n, ec, false};
  }
  // A record at a time, until the buffer is full or nothing more has arrived.
  std::size_t total = 0;
  while (total < buffer.size()) {
    ERR_clear_error();
    net::clearSocketError();
    std::size_t n = 0;
    int status = SSL_read_ex(ssl_, buffer.data() + total, buffer.size() - total, &n);
    IoResult r = sslResult(status, n);
    if (r.error) {
      if (total > 0) break;  // report the bytes now, the condition on the next call
      return r;
    }
    total += r.bytes;
    // Nothing more to decrypt: a further read would find the socket empty and leave the TLS
    // library holding a record buffer through the wait.
    error_code ec;
    if (!hasBuffered() && socket_.available(ec) == 0) break;
  }
  lastMoved_ = std::chrono::steady_clock::now();
  return {total, {}, false};
}

IoResult TlsStream::tryWrite(std::span<const std::uint8_t> bytes) {
  if (!socket_.is_open()) return {0, asio::error::bad_descriptor, false};
  if (ssl_ == nullptr) {
    error_code ec;
    std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (n > 0) lastMoved_ = std::chrono::steady_clock::now();
    return {n, ec, true};
  }
  ERR_clear_error();
  net::clearSocketError();
  std::size_t n = 0;
  int status = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
  if (n > 0) lastMoved_ = std::chrono::steady_clock::now();
  return sslResult(status, n);
}

Task<std::tuple<error_code>> TlsStream::wait(bool forWrite) {
  return socket_.async_wait(forWrite ? tcp::socket::wait_write : tcp::socket::wait_read, useTask);
}

Task<IoResult> TlsStream::readSome(std::span<std::uint8_t> buffer) {
  for (;;) {
    IoResult r = tryRead(buffer);
    if (r.error != asio::error::would_block) co_return r;
    if (auto [ec] = co_await wait(r.wantWrite); ec) co_return IoResult{0, ec, false};
  }
}

Task<error_code> TlsStream::readExactly(std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    IoResult r = co_await readSome(buffer);
    if (r.error) co_return r.error;
    if (r.bytes == 0) co_return asio::error::eof;  // a plain read of nothing is the end
    buffer = buffer.subspan(r.bytes);
  }
  co_return error_code{};
}

Task<error_code> TlsStream::writeAll(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    IoResult r = tryWrite(bytes);
    if (r.error == asio::error::would_block) {
      if (auto [ec] = co_await wait(r.wantWrite); ec) co_return ec;
      continue;
    }
    if (r.error) co_return r.error;
    bytes = bytes.subspan(r.bytes);
  }
  co_return co_await flush();
}

Task<error_code> TlsStream::flush() {
  while (ssl_ != nullptr) {
    if (!socket_.is_open()) co_return asio::error::bad_descriptor;
    BIO* out = SSL_get_wbio(ssl_);
    net::clearSocketError();
    if (BIO_flush(out) == 1) break;
    if (!BIO_should_retry(out)) {
      const int callErrno = net::lastSocketError();
      co_return error_code(callErrno != 0 ? callErrno : net::unexplainedSocketError(), boost::system::system_category());
    }
    if (auto [ec] = co_await wait(true); ec) co_return ec;
  }
  co_return error_code{};
}

Task<void> TlsStream::shutdownSend() {
  while (ssl_ != nullptr && socket_.is_open()) {
    ERR_clear_error();
    int status = SSL_shutdown(ssl_);
    if (status >= 0) break;  // close_notify is out
    if (SSL_get_error(ssl_, status) != SSL_ERROR_WANT_WRITE) break;
    if (auto [ec] = co_await wait(true); ec) break;
  }
  co_await flush();  // an alert is flushed by the TLS library, unless the socket was full then
  ERR_clear_error();
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void TlsStream::close() {
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace tavrin::engines
