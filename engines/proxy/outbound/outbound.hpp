// An outbound opens the upstream side of a session towards a destination.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engines/proxy/net/asio.hpp"
#include "engines/proxy/net/relay.hpp"
#include "engines/proxy/net/session.hpp"
#include "engines/proxy/outbound/dial_record.hpp"
#include "engines/proxy/protocol/destination.hpp"
#include "engines/proxy/protocol/vless.hpp"
#include "engines/proxy/tls/tls_context.hpp"

namespace tavrin::proxy {

class Outbound {
 public:
  virtual ~Outbound() = default;
  // Leaves session.upstream connected and ready for payload, or returns why it could not.
  virtual Task<error_code> open(Session& session, const Destination& destination) const = 0;
  // The header the upstream sends before its payload, if it sends one.
  virtual UpstreamPrefix upstreamPrefix() const { return nullptr; }
  // When the engine closes: drops what the outbound keeps open between sessions.
  virtual void close() {}
  // Where an outbound to a server of ours records why its last dial failed; none for direct.
  virtual DialRecord* dialRecord() const { return nullptr; }
};

std::unique_ptr<Outbound> makeDirectOutbound(std::chrono::milliseconds connectTimeout);

struct VlessServer {
  Destination address;     // the server as an IP address or a name, and its port
  std::string serverName;  // SNI and the name its certificate must carry
  UserId user{};
  TlsContext tls;  // empty: plain TCP
};
std::unique_ptr<Outbound> makeVlessOutbound(VlessServer server, std::chrono::milliseconds connectTimeout);

}  // namespace tavrin::proxy
