#include "support/flood.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace tavrin::test {

namespace {
constexpr int kTickMs = 10;
using Clock = std::chrono::steady_clock;
}

Flood::Flood(std::string source, int port, int count, std::string opening, int reopensPerSecond)
    : source_(std::move(source)),
      port_(port),
      opening_(std::move(opening)),
      reopensPerSecond_(std::max(1, reopensPerSecond)),
      clients_(static_cast<std::size_t>(count)) {
  thread_ = std::thread([this] { run(); });
}

Flood::~Flood() {
  stop_ = true;
  thread_.join();
}

void Flood::run() {
  // Opening allowance: all at once at first, then as the rate allows.
  double budget = static_cast<double>(clients_.size());
  auto refilled = Clock::now();
  std::vector<pollfd> polled;
  std::map<int, std::size_t> slotOf;
  while (!stop_) {
    polled.clear();
    slotOf.clear();
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      auto& client = clients_[i];
      if (!client && budget >= 1) {
        budget -= 1;
        client = std::make_unique<TcpClient>(TcpClient::From{source_}, port_, 1);
        ++opened_;
        if (!client->connected() || (!opening_.empty() && !client->send(opening_))) client.reset();
      }
      if (!client) continue;
      slotOf[client->fd()] = i;
      polled.push_back({client->fd(), POLLIN, 0});
    }
    ::poll(polled.data(), polled.size(), kTickMs);
    auto now = Clock::now();
    budget = std::min(budget + std::chrono::duration<double>(now - refilled).count() * reopensPerSecond_,
                      static_cast<double>(reopensPerSecond_) / 10);  // a tenth of a second's worth at most
    refilled = now;
    for (const pollfd& p : polled) {
      if (p.revents == 0) continue;
      // The server never speaks to a flood: anything readable is its end (or a reset).
      char byte;
      if (::recv(p.fd, &byte, 1, MSG_DONTWAIT) <= 0) clients_[slotOf[p.fd]].reset();
    }
  }
}

std::string clientHelloFor(const std::string& serverName) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, serverName.c_str());
  (void)SSL_connect(ssl);  // wants the server's answer; the hello is written
  char* bytes = nullptr;
  const long size = BIO_get_mem_data(out, &bytes);
  std::string hello(bytes, static_cast<std::size_t>(size));
  SSL_free(ssl);
  SSL_CTX_free(context);
  return hello;
}

}  // namespace tavrin::test
