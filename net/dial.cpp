#include "net/dial.hpp"

#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/host_port.hpp"
#include "net/deadline.hpp"

namespace tavrin::net {
namespace {

using Clock = std::chrono::steady_clock;

Task<std::vector<tcp::endpoint>> endpointsOf(const std::string& host, std::uint16_t port, Clock::time_point until) {
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, port);
    co_return endpoints;
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  Deadline deadline(resolver, until);
  auto [resolveEc, results] =
      co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, useTask);
  if (deadline.disarm() || resolveEc) co_return endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

}  // namespace

Task<std::optional<tcp::socket>> dial(std::string host, std::uint16_t port, Clock::duration timeout) {
  auto until = Clock::now() + timeout;
  auto endpoints = co_await endpointsOf(host, port, until);
  if (endpoints.empty()) co_return std::nullopt;
  tcp::socket socket(co_await asio::this_coro::executor);
  Deadline deadline(socket, until);
  auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, useTask);
  if (deadline.disarm() || ec) co_return std::nullopt;
  co_return std::move(socket);
}

Task<std::optional<tcp::socket>> dial(std::string_view address, Clock::duration timeout) {
  auto split = splitHostPort(address);
  auto port = split ? parsePort(split->port) : std::nullopt;
  if (!port) co_return std::nullopt;
  co_return co_await dial(std::move(split->host), *port, timeout);
}

}  // namespace tavrin::net
