// The forwarding server's document: read strictly, completed with defaults, validated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "engines/forward/options/common.hpp"

namespace tavrin::forward {

struct PortRange {
  int start = 0;
  int end = 0;
  bool contains(int port) const { return port >= start && port <= end; }

  bool operator==(const PortRange&) const = default;
};

struct ServerTLSConfig {
  bool force = true;          // the server speaks TLS only; false is refused
  std::string certFile;       // required: PEM certificate chain
  std::string keyFile;        // required: PEM private key
  std::string trustedCaFile;  // optional: when set, clients must show a certificate signed by it

  bool operator==(const ServerTLSConfig&) const = default;
};

struct ServerConfig {
  std::string bindAddr = "0.0.0.0";  // control listener address
  int bindPort = 7000;
  std::string proxyBindAddr;  // where remote ports open; defaults to bindAddr
  AuthConfig auth;
  ServerTLSConfig tls;  // document key transport.tls
  // transport.heartbeatTimeout: seconds without any message before a control connection is dropped.
  std::int64_t heartbeatTimeout = 90;
  // transport.maxPoolCount: the most idle work connections kept per client, whatever it asks for.
  std::int64_t maxPoolCount = 5;
  // userConnTimeout: seconds a user connection waits for a work connection before it is closed.
  std::int64_t userConnTimeout = 10;
  // Remote ports a client may open; empty admits every port.
  std::vector<PortRange> allowPorts;
  LogConfig log;

  bool portAllowed(int port) const;

  bool operator==(const ServerConfig&) const = default;
};

// Strict load (an unknown key is an error naming it), defaults, validation. TLS files are not
// opened here: serverTLS does that.
Result<ServerConfig> readServerConfig(std::string_view bytes);

}  // namespace tavrin::forward
