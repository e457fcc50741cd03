#include "engines/proxy/harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/checks.hpp"

namespace tavrin::proxy::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

IoThreads::IoThreads() : io_(std::make_unique<asio::io_context>()) {
  auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(io_->get_executor());
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this, work] { io_->run(); });
}

IoThreads::~IoThreads() {
  io_->stop();
  for (auto& t : threads_) t.join();
}

struct EchoServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;
};

namespace {

asio::awaitable<void> echo(tcp::socket socket) {
  std::array<char, 16384> buffer;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asTuple);
    if (ec == asio::error::eof) break;
    if (ec) co_return;
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), asTuple);
    if (wec) co_return;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::atomic<int>& accepted) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asTuple);
    if (ec) co_return;
    ++accepted;
    asio::co_spawn(acceptor.get_executor(), echo(std::move(socket)), asio::detached);
  }
}

}  // namespace

EchoServer::EchoServer() : state_(std::make_unique<State>()) {
  port_ = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->io, acceptLoop(state_->acceptor, accepted_), asio::detached);
  state_->thread = std::thread([this] { state_->io.run(); });
}

EchoServer::~EchoServer() {
  state_->io.stop();
  state_->thread.join();
}

std::unique_ptr<Engine> startEngine(asio::io_context& io, const std::string& document) {
  auto options = readOptions(document);
  EXPECT_TRUE(options) << options.error().text();
  if (!options) return nullptr;
  options->handshakeTimeout = std::chrono::milliseconds(500);
  options->connectTimeout = std::chrono::milliseconds(2000);
  auto engine = Engine::create(io, std::move(*options));
  EXPECT_TRUE(engine) << engine.error().text();
  if (!engine) return nullptr;
  auto started = (*engine)->start();
  EXPECT_TRUE(started) << started.error().text();
  if (!started) return nullptr;
  return std::move(*engine);
}

Client::Client(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Client::read(std::size_t count) {
  std::string out(count, '\0');
  std::size_t have = 0;
  while (have < count) {
    ssize_t n = ::recv(fd_, out.data() + have, count - have, 0);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

std::string Client::readToEnd(bool* ended) {
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      if (ended != nullptr) *ended = n == 0 || errno == ECONNRESET;
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

void Client::shutdownSend() { ::shutdown(fd_, SHUT_WR); }

int Client::socksConnect(const std::string& host, int port) {
  if (!send(std::string("\x05\x01\x00", 3)) || read(2) != std::string("\x05\x00", 2)) return -1;
  std::string request("\x05\x01\x00", 3);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    request += '\x01';
    request.append(reinterpret_cast<const char*>(&v4), 4);
  } else {
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  }
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  if (!send(request)) return -1;
  std::string reply = read(10);
  if (reply.size() != 10 || reply[0] != 5) return -1;
  return static_cast<unsigned char>(reply[1]);
}

TlsClient::TlsClient(int port, const std::string& caPem, const std::string& name, int version) : tcp_(port) {
  if (!tcp_.connected()) return;
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (version != 0) {
    SSL_CTX_set_min_proto_version(ctx_, version);
    SSL_CTX_set_max_proto_version(ctx_, version);
  }
  BIO* bio = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
  X509_free(ca);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, tcp_.fd());
  SSL_set_tlsext_host_name(ssl_, name.c_str());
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

std::string vlessHeader(const std::string& uuidText, const std::string& host, int port) {
  std::string header(1, '\0');
  auto id = uuidBytes(uuidText);
  if (id) header.append(reinterpret_cast<const char*>(id->data()), 16);
  else header.append(16, '\x55');
  header += '\0';  // no addons
  header += '\x01';  // TCP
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
