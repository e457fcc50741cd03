/*
 * Turns a host or a parsed address into a connected socket, or into nothing with no reason given.
 * A list of endpoints is made first, by parsing or by resolving, and then handed to the connect
 * step. Both steps get the same fixed instant, so time spent in the resolver is taken from the
 * connect.
 */
#include "net/dial.hpp"

#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>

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
  // disarm stands first so that it runs on failure too; an answer that arrives just as the time
  // runs out is dropped, and connectAny turns the empty list into nullopt.
  if (deadline.disarm() || resolveEc) co_return endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

Task<std::optional<tcp::socket>> connectAny(std::vector<tcp::endpoint> endpoints, Clock::time_point until) {
  if (endpoints.empty()) co_return std::nullopt;
  tcp::socket socket(co_await asio::this_coro::executor);
  Deadline deadline(socket, until);
  auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, useTask);
  // Disarmed before the socket is moved out, since the timer's handler holds a reference to this
  // local.
  if (deadline.disarm() || ec) co_return std::nullopt;
  co_return std::move(socket);
}

}  // namespace

Task<std::optional<tcp::socket>> dial(std::string host, std::uint16_t port, Clock::duration timeout) {
  auto until = Clock::now() + timeout;
  co_return co_await connectAny(co_await endpointsOf(host, port, until), until);
}

Task<std::optional<tcp::socket>> dial(tcp::endpoint endpoint, Clock::duration timeout) {
  std::vector<tcp::endpoint> one{endpoint};
  co_return co_await connectAny(std::move(one), Clock::now() + timeout);
}

}  // namespace tavrin::net
