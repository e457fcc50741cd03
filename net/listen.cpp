#include "net/listen.hpp"

#include "net/socket_calls.hpp"

namespace tavrin::net {

std::string endpointText(const tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

std::expected<tcp::endpoint, error_code> socketEndpointOf(const IPEndpoint& endpoint) {
  error_code ec;
  auto address = asio::ip::make_address(endpoint.host, ec);
  if (ec) return std::unexpected(ec);
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return tcp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), endpoint.port);
  }
  return tcp::endpoint(address, endpoint.port);
}

namespace {

// Whether a plain bind of the endpoint works: it fails while any other socket listens there,
// whatever that socket's own options.
error_code portTaken(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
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
  if (options.sharing == PortSharing::firstOfReactors && endpoint.port() != 0) ec = portTaken(executor, endpoint);
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec && !reserveListeningPort(acceptor.native_handle())) ec = error_code(lastSocketError(), boost::system::system_category());
  if (!ec && options.sharing != PortSharing::none && !shareListeningPort(acceptor.native_handle())) {
    ec = asio::error::operation_not_supported;
  }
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
