#include "net/dial.hpp"

#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/host_port.hpp"
#include "net/deadline.hpp"

namespace tavrin::net {
namespace {

using Clock = std::chrono::steady_clock;

Task<std::vector<tcp::endpoint>> endpointsOf(const std::string& address, Clock::time_point until) {
  std::vector<tcp::endpoint> endpoints;
  auto split = splitHostPort(address);
  if (!split) co_return endpoints;
  error_code ec;
  auto ip = asio::ip::make_address(split->host, ec);
  auto port = parsePort(split->port);
  if (!ec && port) {
    endpoints.emplace_back(ip, *port);
    co_return endpoints;
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  Deadline deadline(resolver, until);
  auto [resolveEc, results] = co_await resolver.async_resolve(split->host, split->port, useTask);
  if (deadline.disarm() || resolveEc) co_return endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

}  // namespace

Task<std::optional<tcp::socket>> dial(const std::string& address, Clock::duration timeout) {
  auto until = Clock::now() + timeout;
  auto endpoints = co_await endpointsOf(address, until);
  if (endpoints.empty()) co_return std::nullopt;
  tcp::socket socket(co_await asio::this_coro::executor);
  Deadline deadline(socket, until);
  auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, useTask);
  if (deadline.disarm() || ec) co_return std::nullopt;
  co_return std::move(socket);
}

}  // namespace tavrin::net
