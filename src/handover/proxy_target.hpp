// Where the public entry sends the connections that are for the proxy engine: the runtime tells
// it, the entry asks for it on each connection.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/host_port.hpp"

namespace tavrin {

struct ProxyTarget {
  // Hands an accepted connection, with the bytes already read from it, straight to the proxy
  // engine's inbound; false when the engine no longer takes it (the connection is then closed).
  using Adopt = std::function<bool(boost::asio::ip::tcp::socket socket, std::string alreadyRead)>;

  std::optional<IPEndpoint> address;  // the proxy engine's TLS inbound; none on a connector
  std::string serverName;  // the SNI name that inbound expects
  bool running = false;
  // Set while that inbound runs in this process: a connection goes to it without a dial.
  Adopt adopt;
};

}  // namespace tavrin
