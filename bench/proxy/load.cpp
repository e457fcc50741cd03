#include "load.hpp"

#include <algorithm>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace tavrin::bench {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t chunk = 256 * 1024;
constexpr std::uint64_t smallAnswer = 32;

const std::array<std::uint8_t, chunk>& sourceBytes() {
  static const auto bytes = [] {
    std::array<std::uint8_t, chunk> b;
    for (std::size_t i = 0; i < chunk; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + i / 7);
    return b;
  }();
  return bytes;
}

asio::awaitable<void> serveSource(tcp::socket socket) {
  for (;;) {
    std::array<std::uint8_t, 8> request;
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(request), asTuple);
    if (ec) co_return;
    std::uint64_t left = 0;
    for (std::uint8_t b : request) left = left << 8 | b;
    while (left > 0) {
      std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk));
      auto [wec, written] = co_await asio::async_write(socket, asio::buffer(sourceBytes().data(), now), asTuple);
      if (wec) co_return;
      left -= now;
    }
  }
}

asio::awaitable<void> acceptSources(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asTuple);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), serveSource(std::move(socket)), asio::detached);
  }
}

// Asks for `count` bytes on `c` and reads them all, dropping them.
bool ask(test::TcpClient& c, std::uint64_t count) {
  std::string request(8, '\0');
  for (int i = 0; i < 8; ++i) request[7 - i] = static_cast<char>(count >> (8 * i) & 0xff);
  if (!c.send(request)) return false;
  static thread_local std::vector<char> sink(chunk);
  while (count > 0) {
    ssize_t n = ::recv(c.fd(), sink.data(), static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk)), 0);
    if (n <= 0) return false;
    count -= static_cast<std::uint64_t>(n);
  }
  return true;
}

std::unique_ptr<test::TcpClient> connectOver(const Route& route) {
  auto c = std::make_unique<test::TcpClient>(route.socksPort != 0 ? route.socksPort : route.sourcePort);
  if (!c->connected()) return nullptr;
  if (route.socksPort != 0 && c->socksConnect("127.0.0.1", route.sourcePort) != 0) return nullptr;
  return c;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

SourceServer::SourceServer() : io_(std::make_unique<asio::io_context>()) {
  tcp::acceptor acceptor(*io_, {asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(4096);
  port_ = acceptor.local_endpoint().port();
  asio::co_spawn(*io_, acceptSources(std::move(acceptor)), asio::detached);
  thread_ = std::thread([io = io_.get()] { io->run(); });
}

SourceServer::~SourceServer() {
  io_->stop();
  thread_.join();
}

std::unique_ptr<test::TcpClient> openTunnel(const Route& route) {
  auto c = connectOver(route);
  if (!c || !ask(*c, smallAnswer)) return nullptr;
  return c;
}

double bulkSeconds(const Route& route, std::uint64_t bytes) {
  auto c = openTunnel(route);
  if (!c) return -1;
  auto start = std::chrono::steady_clock::now();
  if (!ask(*c, bytes)) return -1;
  return since(start);
}

BurstResult burst(const Route& route, int connections, int workers) {
  std::atomic<int> next{0}, completed{0}, failed{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < connections) {
        (openTunnel(route) ? completed : failed).fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return {since(start), completed.load(), failed.load()};
}

}  // namespace tavrin::bench

namespace tavrin::bench {

std::vector<double> oneAtATime(const Route& route, int connections, std::chrono::milliseconds gap) {
  std::vector<double> milliseconds;
  for (int i = 0; i < connections; ++i) {
    if (i > 0) std::this_thread::sleep_for(gap);
    auto start = std::chrono::steady_clock::now();
    if (openTunnel(route)) milliseconds.push_back(since(start) * 1000);
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  return milliseconds;
}

}  // namespace tavrin::bench
