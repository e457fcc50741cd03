#include "engines/proxy/outbound/dial.hpp"

#include <string>
#include <vector>

#include "net/socket_calls.hpp"

namespace tavrin::proxy {
namespace {

tcp::endpoint endpointOf(const IPAddress& ip, std::uint16_t port) {
  if (!ip.v6) {
    asio::ip::address_v4::bytes_type b{ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]};
    return {asio::ip::address_v4(b), port};
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(ip.bytes.begin(), ip.bytes.end(), b.begin());
  return {asio::ip::address_v6(b), port};
}

}  // namespace

Task<error_code> dial(Session& session, const Destination& destination) {
  std::vector<tcp::endpoint> endpoints;
  if (destination.ip) {
    endpoints.push_back(endpointOf(destination.ip->unmapped(), destination.port));
  } else {
    auto [ec, results] = co_await session.resolver.async_resolve(destination.domain, std::to_string(destination.port),
                                                                  tcp::resolver::numeric_service, useTask);
    if (ec) co_return ec;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) co_return asio::error::host_not_found;
  }
  if (session.stopped()) co_return asio::error::operation_aborted;
  session.upstream.emplace(tcp::socket(session.executor()));
  error_code last = asio::error::host_unreachable;
  for (const tcp::endpoint& endpoint : endpoints) {
    tcp::socket& socket = session.upstream->socket();
    error_code ignored;
    socket.close(ignored);  // a failed attempt leaves the socket open in the other family
    auto [ec] = co_await socket.async_connect(endpoint, useTask);
    if (session.stopped()) co_return asio::error::operation_aborted;
    if (!ec) {
      net::tuneStream(socket.native_handle());
      socket.non_blocking(true, ignored);
      co_return error_code{};
    }
    last = ec;
  }
  co_return last;
}

}  // namespace tavrin::proxy
