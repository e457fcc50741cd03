/*
 * Starts an engine from a document under short test limits, and lets a test speak to it over TLS
 * with hand-built VLESS bytes. Starting runs from document to Options, then the caller's
 * adjustment, then creation and start; if reading, creating or starting fails, the test is marked
 * failed and the caller gets an empty result to check. TlsClient connects and shakes hands in its
 * constructor, so handshaken() has to be checked before anything is sent or read.
 */
#include "engines/proxy/harness.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "core/checks.hpp"

namespace tavrin::proxy::test {

std::unique_ptr<Engine> startEngine(const std::string& document,
                                    std::optional<std::chrono::milliseconds> idleTimeout) {
  return startEngine(document, [idleTimeout](Options& options) {
    if (idleTimeout) options.idleTimeout = *idleTimeout;
  });
}

std::optional<Options> testOptions(const std::string& document) {
  auto options = readOptions(document);
  // EXPECT rather than ASSERT, which works only in functions returning void; the check below then
  // does the returning. The message, and so error(), is evaluated only on failure.
  EXPECT_TRUE(options) << options.error().text();
  if (!options) return std::nullopt;
  options->handshakeTimeout = std::chrono::milliseconds(500);
  options->connectTimeout = std::chrono::milliseconds(2000);
  return *options;
}

std::unique_ptr<Engine> startEngine(const std::string& document, const std::function<void(Options&)>& adjust) {
  auto options = testOptions(document);
  if (!options) return nullptr;
  // Runs after the test limits are in place, so a limit set here wins over them.
  adjust(*options);
  auto engine = Engine::create(std::move(*options));
  EXPECT_TRUE(engine) << engine.error().text();
  if (!engine) return nullptr;
  auto started = (*engine)->start();
  EXPECT_TRUE(started) << started.error().text();
  if (!started) return nullptr;
  return std::move(*engine);
}

TlsClient::TlsClient(int port, const std::string& caPem, const std::string& name, int version, const std::string& source)
    : tcp_(TcpClient::From{source}, port) {
  // Without a TCP connection both pointers stay null and handshaken() stays false.
  if (!tcp_.connected()) return;
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (version != 0) {
    SSL_CTX_set_min_proto_version(ctx_, version);
    SSL_CTX_set_max_proto_version(ctx_, version);
  }
  BIO* bio = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // The store takes its own reference to the certificate, so ours is dropped on the next line.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
  X509_free(ca);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, tcp_.fd());
  SSL_set_tlsext_host_name(ssl_, name.c_str());
  // The line above only tells the server which name is wanted; this one makes a certificate for
  // another name fail the handshake. Both must come before SSL_connect.
  SSL_set1_host(ssl_, name.c_str());
  ok_ = SSL_connect(ssl_) == 1;
}

TlsClient::~TlsClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

bool TlsClient::send(const std::string& bytes) {
  std::size_t written = 0;
  return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size();
}

std::string TlsClient::read(std::size_t count) {
  std::string out(count, '\0');
  std::size_t have = 0;
  while (have < count) {
    std::size_t n = 0;
    // One read may bring less than asked, hence the loop; an end or the time limit leaves the
    // result shorter than `count`.
    if (SSL_read_ex(ssl_, out.data() + have, count - have, &n) != 1) break;
    have += n;
  }
  out.resize(have);
  return out;
}

std::string TlsClient::readToEnd(bool* ended) {
  std::string out;
  char buffer[16384];
  for (;;) {
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, buffer, sizeof buffer, &n) != 1) {
      int reason = SSL_get_error(ssl_, 0);
      // A closed connection, with or without close_notify, but not the time limit.
      if (ended != nullptr) *ended = reason == SSL_ERROR_ZERO_RETURN || (reason == SSL_ERROR_SYSCALL && errno != EAGAIN) ||
                                     reason == SSL_ERROR_SSL;
      return out;
    }
    out.append(buffer, n);
  }
}

void TlsClient::shutdownSend() {
  // close_notify has to leave first, since nothing can be sent once the TCP side is shut.
  SSL_shutdown(ssl_);
  ::shutdown(tcp_.fd(), SHUT_WR);
}

std::string vlessHeader(const std::string& uuidText, const std::string& host, int port) {
  std::string header(1, '\0');
  auto id = uuidBytes(uuidText);
  // An id that does not parse becomes 16 filler bytes, so the fields after it keep their offsets.
  if (id) header.append(reinterpret_cast<const char*>(id->data()), 16);
  else header.append(16, '\x55');
  header += '\0';  // no addons
  header += '\x01';  // TCP
  // High byte first: port 8080 goes out as 0x1f, 0x90.
  header += static_cast<char>(port >> 8);
  header += static_cast<char>(port & 0xff);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    header += '\x01';
    header.append(reinterpret_cast<const char*>(&v4), 4);
  } else {
    header += '\x02';
    header += static_cast<char>(host.size());
    header += host;
  }
  return header;
}

}  // namespace tavrin::proxy::test
