#include "frontend/client_hello.hpp"

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string_view>

#include "net/asio.hpp"

namespace tavrin {

namespace {

namespace asio = net::asio;
using net::useTask;

constexpr std::size_t kReadChunk = 4096;  // a ClientHello is rarely larger than this

struct Capture {
  bool done = false;
  bool valid = false;
  std::string serverName;
};

// The host_name entry of a server_name extension (RFC 6066 section 3): a list of one or more
// typed names, of which at most one host name. Empty text when there is none; nothing when the
// list is malformed (an empty one too, which the TLS library that terminates it refuses).
std::optional<std::string> hostName(const unsigned char* data, std::size_t size) {
  if (size <= 2 || static_cast<std::size_t>(data[0] << 8 | data[1]) != size - 2) return std::nullopt;
  std::optional<std::string> name;
  for (std::size_t i = 2; i < size;) {
    if (size - i < 3) return std::nullopt;
    unsigned type = data[i];
    std::size_t length = static_cast<std::size_t>(data[i + 1] << 8 | data[i + 2]);
    i += 3;
    if (size - i < length) return std::nullopt;
    if (type == 0) {
      if (name || length == 0) return std::nullopt;
      name.emplace(reinterpret_cast<const char*>(data + i), length);
    }
    i += length;
  }
  return name.value_or("");
}

// Records the hello and stops the handshake there. Asking OpenSSL to call back again later (a
// retry) ends the handshake step without an alert, where failing would write one.
int onClientHello(SSL* ssl, int*, void*) {
  auto* capture = static_cast<Capture*>(SSL_get_app_data(ssl));
  capture->done = true;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &size) == 0) {
    capture->valid = true;
    return SSL_CLIENT_HELLO_RETRY;
  }
  if (auto name = hostName(data, size)) {
    capture->valid = true;
    capture->serverName = std::move(*name);
  }
  return SSL_CLIENT_HELLO_RETRY;
}

struct ContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// A server context whose only content is the callback: no certificate, no read-ahead. Made once
// and never changed afterwards, so every connection may share it.
SSL_CTX* helloContext() {
  static const std::unique_ptr<SSL_CTX, ContextFree> ctx = [] {
    std::unique_ptr<SSL_CTX, ContextFree> made(SSL_CTX_new(TLS_server_method()));
    if (made) SSL_CTX_set_client_hello_cb(made.get(), onClientHello, nullptr);
    return made;
  }();
  return ctx.get();
}

}  // namespace

struct ClientHelloReader::State {
  std::unique_ptr<SSL, SslFree> ssl;
  Capture capture;
  std::size_t fed = 0;
  Step step = Step::more;
};

ClientHelloReader::ClientHelloReader() : state_(std::make_unique<State>()) {
  SSL_CTX* ctx = helloContext();
  state_->ssl.reset(ctx ? SSL_new(ctx) : nullptr);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!state_->ssl || !in || !out) {
    BIO_free(in);
    BIO_free(out);
    state_->step = Step::refused;
    return;
  }
  // What OpenSSL writes (an alert for bytes that are not TLS) stays in `out` and is dropped.
  SSL_set_bio(state_->ssl.get(), in, out);
  SSL_set_accept_state(state_->ssl.get());
  SSL_set_app_data(state_->ssl.get(), &state_->capture);
}

ClientHelloReader::~ClientHelloReader() = default;

ClientHelloReader::Step ClientHelloReader::feed(std::string_view bytes) {
  State& s = *state_;
  if (s.step != Step::more) return s.step;
  s.fed += bytes.size();
  if (s.fed > kMaxClientHelloBytes) return s.step = Step::refused;
  SSL* ssl = s.ssl.get();
  if (!bytes.empty() && BIO_write(SSL_get_rbio(ssl), bytes.data(), static_cast<int>(bytes.size())) !=
                            static_cast<int>(bytes.size())) {
    return s.step = Step::refused;
  }
  const int result = SSL_do_handshake(ssl);
  if (s.capture.done) return s.step = s.capture.valid ? Step::captured : Step::refused;
  if (SSL_get_error(ssl, result) != SSL_ERROR_WANT_READ) return s.step = Step::refused;
  return Step::more;
}

const std::string& ClientHelloReader::serverName() const { return state_->capture.serverName; }

asio::awaitable<ClientHello> readClientHello(asio::ip::tcp::socket& socket) {
  ClientHello hello;
  ClientHelloReader reader;
  // The memory buffer drains as OpenSSL reads it, so the bytes are kept apart for the replay.
  for (auto step = reader.feed({}); step == ClientHelloReader::Step::more;) {
    const std::size_t before = hello.bytes.size();
    hello.bytes.resize(before + kReadChunk);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(hello.bytes.data() + before, kReadChunk), useTask);
    hello.bytes.resize(before + n);
    if (ec || n == 0) co_return hello;
    step = reader.feed(std::string_view(hello.bytes).substr(before));
    if (step == ClientHelloReader::Step::captured) {
      hello.captured = true;
      hello.serverName = reader.serverName();
    }
  }
  co_return hello;
}

}  // namespace tavrin
