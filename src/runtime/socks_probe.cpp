/*
 * Finds out whether a local SOCKS5 entry answers by making a real greeting exchange, repeated
 * until one succeeds or the tries run out. Each try has its own io_context and socket, so nothing
 * carries over from a failed one.
 */
#include "runtime/socks_probe.hpp"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

#include "engines/forward/wire/socks_client.hpp"

namespace tavrin {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// One greeting exchange: the connect gets one second, and the whole exchange after it one more.
bool greets(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  const tcp::endpoint entry(asio::ip::make_address_v4("127.0.0.1"), port);
  std::array<std::uint8_t, 2> reply{};
  bool connected = false;
  bool answered = false;

  // If the second runs out first, the handler never runs and `connected` stays false.
  socket.async_connect(entry, [&](boost::system::error_code ec) { connected = !ec; });
  io.run_for(1s);
  if (!connected) return false;
  // run_for leaves the context stopped, and without this the next run_for would return at once.
  io.restart();
  asio::async_write(socket, asio::buffer(forward::wire::kSocksGreeting), [&](boost::system::error_code ec, std::size_t) {
    if (ec) return;
    // Completes only with both reply bytes; a shorter answer leaves `answered` false.
    asio::async_read(socket, asio::buffer(reply), [&](boost::system::error_code readError, std::size_t) {
      answered = !readError;
    });
  });
  io.run_for(1s);
  boost::system::error_code ignored;
  socket.close(ignored);
  return answered && forward::wire::parseSocksMethodReply(reply).state == forward::wire::SocksParse::State::done;
}

}  // namespace

Result<void> waitSOCKS(std::uint16_t port, int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Pauses fall between tries only: three tries sleep twice, and zero tries fail at once.
    if (attempt > 0) std::this_thread::sleep_for(1s);
    if (greets(port)) return {};
  }
  return failPlain("sing-box SOCKS entry is unavailable; refusing direct frpc fallback");
}

}  // namespace tavrin
