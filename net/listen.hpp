// The one way a listening TCP socket is opened: the port kept ours across restarts (see
// reserveListeningPort), both families on an IPv6 address unless only IPv6 is asked for, and, for
// one listener per reactor on the same address, a shared port.
#pragma once

#include <expected>
#include <string>

#include "core/error.hpp"
#include "core/host_port.hpp"
#include "net/asio.hpp"

namespace tavrin::net {

// A port shared by the listeners of one engine's reactors: the first of them checks that no other
// socket holds the port (sharing would otherwise let a second engine of the same user join it
// silently and take half of its connections), the others join it.
enum class PortSharing { none, firstOfReactors, joinReactors };

// Which families an IPv6 address takes: IPv4 too (mapped), or IPv6 alone.
enum class Families { both, v6Only };

struct ListenOptions {
  PortSharing sharing = PortSharing::none;
  Families families = Families::both;
};

// The system's refusal as it is, for a caller that words its own ("listen tcp4 ...").
std::expected<tcp::acceptor, error_code> openListener(const asio::any_io_executor& executor,
                                                      const tcp::endpoint& endpoint, ListenOptions options = {});

// Refusals read "listen 127.0.0.1:80: Address already in use".
Result<tcp::acceptor> listenOn(const asio::any_io_executor& executor, const tcp::endpoint& endpoint,
                               PortSharing sharing = PortSharing::none);

// The socket address of an IP endpoint, made from its parsed address (the text is not read
// again); an IPv4-mapped IPv6 address is its IPv4 address.
tcp::endpoint socketEndpointOf(const IPEndpoint& endpoint);

// "1.2.3.4:80" or "[::1]:80".
std::string endpointText(const tcp::endpoint& endpoint);

}  // namespace tavrin::net
