/*
 * Builds listening sockets step by step under one running error code: once a step fails the later
 * ones are skipped, and the caller gets that first error. The options that govern binding are set
 * between open and bind, because bind is what acts on them. The first listener on a shared port is
 * preceded by a trial bind on a separate socket. The rest turns addresses into socket endpoints
 * and text.
 */
#include "net/listen.hpp"

#include "net/socket_calls.hpp"

namespace tavrin::net {

std::string endpointText(const tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  // Without brackets the port's colon could not be told from the address's own.
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

tcp::endpoint socketEndpointOf(const IPEndpoint& endpoint) {
  const IPAddress address = endpoint.address.unmapped();
  if (!address.v6) {
    return tcp::endpoint(asio::ip::address_v4({address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]}),
                         endpoint.port);
  }
  // A zone that names no interface is scope 0, as the system's own reading of the text gives.
  const std::uint32_t scope = address.zone.empty() ? 0 : interfaceIndex(address.zone);
  return tcp::endpoint(asio::ip::address_v6(address.bytes, scope), endpoint.port);
}

namespace {

// Whether a plain bind of the endpoint works: it fails while any other socket listens there,
// whatever that socket's own options.
error_code portTaken(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
  // Closed on return, so the trial bind no longer holds the port when the real listener binds.
  // Port sharing is left unset here: with it, the bind could succeed beside another sharing
  // socket.
  tcp::acceptor probe(executor);
  error_code ec;
  probe.open(endpoint.protocol(), ec);
  if (!ec && !reserveListeningPort(probe.native_handle())) ec = error_code(lastSocketError(), boost::system::system_category());
  if (!ec && endpoint.address().is_v6()) probe.set_option(asio::ip::v6_only(false), ec);
  if (!ec) probe.bind(endpoint, ec);
  return ec;
}

}  // namespace

std::expected<tcp::acceptor, error_code> openListener(const asio::any_io_executor& executor,
                                                      const tcp::endpoint& endpoint, ListenOptions options) {
  tcp::acceptor acceptor(executor);
  error_code ec;
  // Port 0 lets the system pick a free port, so there is nothing to try.
  if (options.sharing == PortSharing::firstOfReactors && endpoint.port() != 0) ec = portTaken(executor, endpoint);
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec && !reserveListeningPort(acceptor.native_handle())) ec = error_code(lastSocketError(), boost::system::system_category());
  // The error is a fixed one because a platform without port sharing returns false with no system
  // call made.
  if (!ec && options.sharing != PortSharing::none && !shareListeningPort(acceptor.native_handle())) {
    ec = asio::error::operation_not_supported;
  }
  // Set either way, as the default for IPv6 sockets depends on the system's settings.
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(options.families == Families::v6Only), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

Result<tcp::acceptor> listenOn(const asio::any_io_executor& executor, const tcp::endpoint& endpoint, PortSharing sharing) {
  auto opened = openListener(executor, endpoint, {.sharing = sharing});
  if (!opened) return failPlain("listen " + endpointText(endpoint) + ": " + opened.error().message());
  return std::move(*opened);
}

}  // namespace tavrin::net
