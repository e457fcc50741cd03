// The forwarding client's document: the common part and its proxies, read strictly, completed
// with defaults, validated as a whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "engines/forward/options/common.hpp"

namespace tavrin::forward {

struct ClientTLSConfig {
  bool enable = true;         // the server speaks TLS only; false is refused
  std::string serverName;     // the name the server certificate must carry; defaults to serverAddr
  std::string trustedCaFile;  // PEM roots for the server certificate; empty means the system's roots

  bool operator==(const ClientTLSConfig&) const = default;
};

struct ClientConfig {
  std::string serverAddr = "127.0.0.1";
  int serverPort = 7000;
  // true: a first login that fails ends the run; false: keep trying for ever.
  bool loginFailExit = true;
  std::string user;  // prefixes every proxy name ("user.name") when not empty
  AuthConfig auth;
  std::string protocol = "tcp";  // transport.protocol: the only one
  // transport.proxyURL: "socks5://host:port"; when set, the server is never dialled directly.
  std::string proxyURL;
  std::string proxyHost;  // parsed from proxyURL
  int proxyPort = 0;
  ClientTLSConfig tls;                // transport.tls
  std::int64_t poolCount = 1;         // transport.poolCount: work connections kept ready
  std::int64_t heartbeatInterval = 30;  // transport.heartbeatInterval, seconds
  std::int64_t heartbeatTimeout = 90;   // transport.heartbeatTimeout, seconds without an answer
  std::int64_t dialTimeout = 10;        // transport.dialServerTimeout: connect, SOCKS and TLS, seconds
  LogConfig log;

  bool operator==(const ClientConfig&) const = default;
};

struct HealthCheckConfig {
  std::string type;  // "tcp", or empty for no health check
  std::int64_t intervalSeconds = 10;
  std::int64_t timeoutSeconds = 3;
  std::int64_t maxFailed = 1;  // failed checks in a row that take the proxy out

  bool operator==(const HealthCheckConfig&) const = default;
};

struct ProxyConfig {
  std::string name;  // completed: "user.name" when the client has a user
  std::string type = "tcp";
  std::string localIP = "127.0.0.1";
  int localPort = 0;   // required
  int remotePort = 0;  // required
  HealthCheckConfig healthCheck;

  bool operator==(const ProxyConfig&) const = default;
};

struct ClientDocument {
  ClientConfig config;
  std::vector<ProxyConfig> proxies;

  bool operator==(const ClientDocument&) const = default;
};

// Strict load, defaults, every proxy completed with the client's user (in document order), then
// the whole-configuration check: unique names and remote ports, consistent heartbeat timings.
Result<ClientDocument> readClientConfig(std::string_view bytes);

// "socks5://host:port" (no credentials, no path); host may be bracketed IPv6.
Result<void> parseProxyURL(const std::string& url, std::string& host, int& port);

}  // namespace tavrin::forward
