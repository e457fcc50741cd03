// Outgoing TCP connections of the client: to a host by name or address, and through a SOCKS5
// proxy (no authentication, CONNECT). Callers bound the whole exchange with a Deadline.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/ip.hpp"
#include "engines/forward/detail/asio.hpp"
#include "engines/forward/detail/lifetime.hpp"
#include "engines/forward/detail/message_io.hpp"

namespace tavrin::forward::detail {

inline asio::awaitable<Result<void>> connectTo(tcp::socket& socket, Closers& closers, const std::string& host, int port) {
  boost::system::error_code ec;
  if (parseIP(host)) {
    tcp::endpoint target(asio::ip::make_address(host), static_cast<unsigned short>(port));
    std::tie(ec) = co_await socket.async_connect(target, use);
  } else {
    tcp::resolver resolver(socket.get_executor());
    CloseGuard guard(closers, [&resolver] { resolver.cancel(); });
    const std::string service = std::to_string(port);
    auto [rec, results] = co_await resolver.async_resolve(host, service, use);
    if (rec) co_return failPlain("cannot resolve " + host + ": " + rec.message());
    tcp::endpoint used;
    std::tie(ec, used) = co_await asio::async_connect(socket, results, use);
  }
  if (ec) co_return failPlain("cannot connect to " + host + ":" + std::to_string(port) + ": " + describe(ec));
  tuneSocket(socket);
  co_return Result<void>{};
}

// The CONNECT request for host:port; a host that is an address travels as one, else as a name.
inline std::vector<std::uint8_t> socksRequest(const std::string& host, int port) {
  std::vector<std::uint8_t> out = {0x05, 0x01, 0x00};
  if (auto ip = parseIP(host); ip && ip->zone.empty()) {
    out.push_back(ip->v6 ? 0x04 : 0x01);
    out.insert(out.end(), ip->bytes.begin(), ip->bytes.begin() + (ip->v6 ? 16 : 4));
  } else {
    out.push_back(0x03);
    out.push_back(static_cast<std::uint8_t>(host.size()));  // host names are checked to be short
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  return out;
}

// On a connected socket to the proxy: greeting, CONNECT, and the proxy's reply read to its end.
inline asio::awaitable<Result<void>> socksConnect(tcp::socket& socket, const std::string& host, int port) {
  auto broken = [](const boost::system::error_code& ec) { return failPlain("SOCKS5 proxy: " + describe(ec)); };
  const std::array<std::uint8_t, 3> greeting = {0x05, 0x01, 0x00};
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(greeting), use); ec) co_return broken(ec);
  std::array<std::uint8_t, 2> method{};
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(method), use); ec) co_return broken(ec);
  if (method[0] != 0x05 || method[1] != 0x00) co_return failPlain("SOCKS5 proxy: wants an authentication we do not offer");

  auto request = socksRequest(host, port);
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), use); ec) co_return broken(ec);
  std::array<std::uint8_t, 4> head{};
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head), use); ec) co_return broken(ec);
  if (head[0] != 0x05) co_return failPlain("SOCKS5 proxy: malformed reply");
  if (head[1] != 0x00) {
    co_return failPlain("SOCKS5 proxy refused the connection to " + host + ":" + std::to_string(port) + " (reply " +
                        std::to_string(head[1]) + ")");
  }
  // The bound address that follows is of no use to us, but must be read off the stream.
  std::size_t rest = 0;
  if (head[3] == 0x01) {
    rest = 4 + 2;
  } else if (head[3] == 0x04) {
    rest = 16 + 2;
  } else if (head[3] == 0x03) {
    std::array<std::uint8_t, 1> length{};
    if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(length), use); ec) co_return broken(ec);
    rest = length[0] + 2u;
  } else {
    co_return failPlain("SOCKS5 proxy: malformed reply");
  }
  std::array<std::uint8_t, 257> skip{};
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(skip.data(), rest), use); ec) co_return broken(ec);
  co_return Result<void>{};
}

}  // namespace tavrin::forward::detail
