// Each role's configuration document as the store's reader made it: every value render needs,
// read and checked once, with the imported TLS files as absolute paths and the secret references
// as the values they name. Render takes these; it never reads the stored JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/host_port.hpp"
#include "render/port_ranges.hpp"

namespace tavrin {

struct RelayDocument {
  std::string logLevel;
  std::optional<std::string> publicHost;  // the name apps reach the relay by, when not the TLS name

  struct User {
    std::string name;
    std::string uuid;  // the secret's value
    // The user's bounds, each absent for none; `expires` in Unix seconds, `quota` in bytes of a
    // period that starts on `quotaResetDay` of each month, `rate` in bytes a second each way.
    bool enabled = true;
    std::optional<std::int64_t> expires;
    std::optional<std::int64_t> quota;
    int quotaResetDay = 1;
    std::optional<std::int64_t> rate;
  };
  // The route rules as written: the users they admit and the ports they open.
  struct Rule {
    std::vector<std::string> authUsers;
    std::optional<std::vector<std::uint16_t>> ports;       // `port`, when the rule has it
    std::optional<std::vector<std::string>> portRanges;  // `port_range` as written ("start:end")
  };
  struct Inbound {
    IPEndpoint listen;  // the address as written, the port of `listen_port`
    std::string serverName;
    std::string certificatePath;
    std::string keyPath;
    std::vector<User> users;
  } inbound;
  std::vector<Rule> rules;

  struct Frps {
    std::uint16_t bindPort = 0;
    std::string token;  // the secret's value
    std::string certFile;
    std::string keyFile;
    std::vector<PortRange> allowPorts;
  } frps;
};

struct HomeDocument {
  std::string logLevel;
  std::uint16_t socksPort = 0;  // the SOCKS entry, always on 127.0.0.1

  struct Outbound {
    std::string server;  // a host name or address, as written
    std::uint16_t serverPort = 0;
    std::string uuid;  // the secret's value
    std::string serverName;
    std::string certificate;  // PEM the relay's certificate is checked against; empty for the system's
  } outbound;

  struct Proxy {
    std::string name;
    std::string localIP;  // as written
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
  };
  struct Frpc {
    std::string user;  // empty for none
    std::uint16_t serverPort = 0;
    std::string token;  // the secret's value
    std::string serverName;
    std::string trustedCaFile;
    std::vector<Proxy> proxies;
  } frpc;
};

}  // namespace tavrin
