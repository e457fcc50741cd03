// TlsStream handlers of the inbound kinds. Each runs on the session's strand from the accepted
// connection until its upstream is open and the client has its answer, and then says how to
// relay and what let it through; nothing when the connection ends there. A connection the route
// rules refuse counts in its row's refusals. They return before the relay starts, so that
// their state (request, log line) is not held through a long-lived connection. A VLESS
// connection of the mux command is the exception: the handler serves its streams to the end.
#pragma once

#include <memory>
#include <optional>

#include "engines/proxy/net/asio.hpp"
#include "engines/proxy/net/relay.hpp"
#include "engines/proxy/net/session.hpp"
#include "engines/proxy/parts.hpp"
#include "engines/proxy/services.hpp"

namespace tavrin::proxy {

struct Tunnel {
  RelayStart relay;
  Grant grant;
};

// SOCKS5 without authentication, CONNECT only.
Task<std::optional<Tunnel>> openSocksTunnel(std::shared_ptr<Session> session, const InboundPart& inbound,
                                                const Services& services);
// VLESS, over TLS when the inbound has a TLS context. Unknown users and malformed headers are
// dropped without a reply.
Task<std::optional<Tunnel>> openVlessTunnel(std::shared_ptr<Session> session, const InboundPart& inbound,
                                                const Services& services);

// "1.2.3.4:80" or "[::1]:80" or "name:80", for log lines.
std::string describe(const Destination& destination);

}  // namespace tavrin::proxy
