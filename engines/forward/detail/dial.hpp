// Outgoing TCP connections of the client: to a host by name or address, and through a SOCKS5
// proxy (no authentication, CONNECT). Callers bound the whole exchange with a Deadline.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/ip.hpp"
#include "engines/forward/detail/asio.hpp"
#include "engines/forward/detail/message_io.hpp"
#include "engines/forward/wire/socks_client.hpp"

namespace tavrin::forward::detail {

// A resolver's lookup takes no part in per-operation cancellation: the task's cancellation slot is
// pointed at the resolver for the lookup's length instead, so that stopping the engine ends it as
// it ends any other wait.
inline asio::awaitable<std::tuple<boost::system::error_code, tcp::resolver::results_type>> resolve(
    const std::string& host, int port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  struct Pointed {
    asio::cancellation_slot slot;
    ~Pointed() {
      if (slot.is_connected()) slot.clear();  // also when the wait throws: the resolver goes then
    }
  } pointed{(co_await asio::this_coro::cancellation_state).slot()};
  if (pointed.slot.is_connected()) pointed.slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
  co_return co_await resolver.async_resolve(host, std::to_string(port), use);
}

inline asio::awaitable<Result<void>> connectTo(tcp::socket& socket, const std::string& host, int port) {
  boost::system::error_code ec;
  if (parseIP(host)) {
    tcp::endpoint target(asio::ip::make_address(host), static_cast<unsigned short>(port));
    std::tie(ec) = co_await socket.async_connect(target, use);
  } else {
    auto [rec, results] = co_await resolve(host, port);
    if (rec) co_return failPlain("cannot resolve " + host + ": " + rec.message());
    tcp::endpoint used;
    std::tie(ec, used) = co_await asio::async_connect(socket, results, use);
  }
  if (ec) co_return failPlain("cannot connect to " + host + ":" + std::to_string(port) + ": " + describe(ec));
  tuneSocket(socket);
  co_return Result<void>{};
}

using SocksParser = wire::SocksParse (*)(std::span<const std::uint8_t>);

// Sends `message` and reads the proxy's answer into `reply`, exactly as many bytes as the codec
// asks for at a time, so the first bytes of the tunnel behind the answer stay on the socket.
inline asio::awaitable<Result<wire::SocksParse>> socksExchange(tcp::socket& socket, std::span<const std::uint8_t> message,
                                                              std::vector<std::uint8_t>& reply, SocksParser parse) {
  auto broken = [](const boost::system::error_code& ec) { return failPlain("SOCKS5 proxy: " + describe(ec)); };
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(message.data(), message.size()), use); ec) {
    co_return broken(ec);
  }
  reply.clear();
  for (;;) {
    wire::SocksParse parsed = parse(reply);
    if (parsed.state != wire::SocksParse::State::needMore) co_return parsed;
    const std::size_t have = reply.size();
    reply.resize(have + parsed.bytes);
    if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(reply.data() + have, parsed.bytes), use); ec) {
      co_return broken(ec);
    }
  }
}

// On a connected socket to the proxy: greeting, CONNECT, and the proxy's reply read to its end.
inline asio::awaitable<Result<void>> socksConnect(tcp::socket& socket, const std::string& host, int port) {
  auto request = wire::socksConnectRequest(host, static_cast<std::uint16_t>(port));
  if (!request) co_return fail(request.error());
  std::vector<std::uint8_t> reply;
  auto method = co_await socksExchange(socket, wire::kSocksGreeting, reply, wire::parseSocksMethodReply);
  if (!method) co_return fail(method.error());
  if (method->state == wire::SocksParse::State::invalid) co_return failPlain("SOCKS5 proxy: " + method->reason);

  auto connected = co_await socksExchange(socket, *request, reply, wire::parseSocksConnectReply);
  if (!connected) co_return fail(connected.error());
  if (connected->refusal != 0) {
    co_return failPlain("SOCKS5 proxy refused the connection to " + host + ":" + std::to_string(port) + " (reply " +
                        std::to_string(connected->refusal) + ": " +
                        std::string(wire::socksReplyMeaning(connected->refusal)) + ")");
  }
  if (connected->state == wire::SocksParse::State::invalid) co_return failPlain("SOCKS5 proxy: " + connected->reason);
  co_return Result<void>{};
}

}  // namespace tavrin::forward::detail
