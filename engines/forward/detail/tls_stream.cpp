#include "engines/forward/detail/tls_stream.hpp"

#include <openssl/err.h>

#include <climits>
#include <stdexcept>

#include "platform/socket.hpp"

namespace tavrin::forward::detail {

namespace {

// Room for several full records: a receive takes in what a burst of them brought.
constexpr long kReadAhead = 128 * 1024;
// Room for the records of the largest write the relay makes.
constexpr long kWriteGather = 80 * 1024;

boost::system::error_code failureOf(int sslError, int callError) {
  using boost::system::error_code;
  if (sslError == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (sslError == SSL_ERROR_SYSCALL) {
    const unsigned long queued = ERR_peek_last_error();
    if (queued != 0) return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
    if (callError != 0) return error_code(callError, boost::system::system_category());
    return asio::error::eof;
  }
  const unsigned long queued = ERR_peek_last_error();
  // OpenSSL 3 reports a peer that closed without close_notify as a protocol error.
  if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::ssl::error::stream_truncated;
  if (queued == 0) return asio::error::operation_aborted;
  return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
}

}  // namespace

TlsStream::TlsStream(tcp::socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
  if (ssl_ == nullptr) throw std::runtime_error("cannot create a TLS connection");
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, kReadAhead);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

asio::awaitable<boost::system::error_code> TlsStream::handshake(Side side) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) co_return ec;
  // The socket BIO does not own the descriptor: the socket closes it. Writes gather in a buffer in
  // front of it, so that the records of one write leave in one send.
  BIO* socketBio = BIO_new_socket(static_cast<int>(socket_.native_handle()), BIO_NOCLOSE);
  BIO* writeBio = BIO_new(BIO_f_buffer());
  if (socketBio == nullptr || writeBio == nullptr || BIO_set_write_buffer_size(writeBio, kWriteGather) != 1) {
    BIO_free(socketBio);
    BIO_free(writeBio);
    co_return asio::error::no_memory;
  }
  BIO_up_ref(socketBio);  // one reference for each of the two chains the connection frees
  BIO_push(writeBio, socketBio);
  SSL_set_bio(ssl_, socketBio, writeBio);
  if (side == Side::client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  auto [hec, done] = co_await drive(Call::handshake, nullptr, 0);
  co_return hec;
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> TlsStream::readSome(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return std::tuple(boost::system::error_code(), std::size_t{0});
  const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  auto [ec, n] = co_await drive(Call::read, buffer.data(), size);
  co_return std::tuple(ec, static_cast<std::size_t>(ec ? 0 : n));
}

asio::awaitable<boost::system::error_code> TlsStream::read(asio::mutable_buffer buffer) {
  while (buffer.size() > 0) {
    auto [ec, n] = co_await readSome(buffer);
    if (ec) co_return ec;
    buffer += n;
  }
  co_return boost::system::error_code();
}

asio::awaitable<boost::system::error_code> TlsStream::write(asio::const_buffer buffer) {
  while (buffer.size() > 0) {
    // Without partial writes, a write that must wait is retried with the same bytes, as OpenSSL requires.
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    auto [ec, n] = co_await drive(Call::write, const_cast<void*>(buffer.data()), size);
    if (ec) co_return ec;
    buffer += static_cast<std::size_t>(n);
  }
  co_return co_await flush();
}

asio::awaitable<boost::system::error_code> TlsStream::flush() {
  BIO* gather = SSL_get_wbio(ssl_);
  for (;;) {
    if (!socket_.is_open()) co_return boost::system::error_code(asio::error::operation_aborted);
    platform::clearSocketError();
    if (BIO_flush(gather) == 1) co_return boost::system::error_code();
    if (!BIO_should_retry(gather)) {
      const int error = platform::lastSocketError();
      co_return boost::system::error_code(error != 0 ? error : platform::kSocketBrokenPipe,
                                          boost::system::system_category());
    }
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, use);
    if (ec) co_return ec;
  }
}

asio::awaitable<std::tuple<boost::system::error_code, int>> TlsStream::drive(Call call, void* data, int size) {
  for (;;) {
    // A closed socket's descriptor number may already belong to another connection.
    if (!socket_.is_open()) co_return std::tuple(boost::system::error_code(asio::error::operation_aborted), 0);
    ERR_clear_error();
    platform::clearSocketError();
    int result = 0;
    switch (call) {
      case Call::handshake: result = SSL_do_handshake(ssl_); break;
      case Call::read: result = SSL_read(ssl_, data, size); break;
      case Call::write: result = SSL_write(ssl_, data, size); break;
    }
    if (result > 0) co_return std::tuple(boost::system::error_code(), result);
    const int callError = platform::lastSocketError();
    const int sslError = SSL_get_error(ssl_, result);
    tcp::socket::wait_type wait;
    if (sslError == SSL_ERROR_WANT_READ) {
      wait = tcp::socket::wait_read;
    } else if (sslError == SSL_ERROR_WANT_WRITE) {
      wait = tcp::socket::wait_write;
    } else {
      co_return std::tuple(failureOf(sslError, callError), 0);
    }
    auto [ec] = co_await socket_.async_wait(wait, use);
    if (ec) co_return std::tuple(ec, 0);
  }
}

void SessionKeeper::offer(TlsStream& stream) const {
  if (newest_) SSL_set_session(stream.ssl(), newest_.get());
}

void SessionKeeper::keep(TlsStream& stream) {
  SSL_SESSION* session = SSL_get1_session(stream.ssl());
  if (session == nullptr) return;
  if (SSL_SESSION_is_resumable(session) != 1 || SSL_get_verify_result(stream.ssl()) != X509_V_OK) {
    SSL_SESSION_free(session);
    return;
  }
  newest_.reset(session);
}

}  // namespace tavrin::forward::detail
