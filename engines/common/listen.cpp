#include "engines/common/listen.hpp"

#include "engines/common/socket_calls.hpp"

namespace tavrin::engines {

std::string endpointText(const tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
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

Result<tcp::acceptor> listenOn(const asio::any_io_executor& executor, const tcp::endpoint& endpoint, PortSharing sharing) {
  tcp::acceptor acceptor(executor);
  error_code ec;
  if (sharing == PortSharing::firstOfReactors && endpoint.port() != 0) ec = portTaken(executor, endpoint);
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec && !reserveListeningPort(acceptor.native_handle())) ec = error_code(lastSocketError(), boost::system::system_category());
  if (!ec && sharing != PortSharing::none && !shareListeningPort(acceptor.native_handle())) {
    ec = asio::error::operation_not_supported;
  }
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failPlain("listen " + endpointText(endpoint) + ": " + ec.message());
  return acceptor;
}

}  // namespace tavrin::engines
