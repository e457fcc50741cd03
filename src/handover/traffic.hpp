// What flows through the engines, as the runtime reads it and the manager and the metrics endpoint
// show it: rows per user of the proxy engine and per service of the forwarding engine (the client's
// on a connector, the server's on a relay), and the tunnel's state as that side sees it. Bytes are payload, "up" from the user and "down" back to the user; the counts
// start with the engines, at `since`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

struct TrafficReading {
  // The counts of one row, the one form every row carries them in.
  struct Counts {
    std::uint64_t up = 0;
    std::uint64_t down = 0;
    std::uint64_t open = 0;
    std::uint64_t total = 0;    // connections relayed
    std::uint64_t refused = 0;  // connections the route rules refused (a user's alone)
  };
  struct User : Counts {
    std::string name;  // a VLESS user's name, or the SOCKS inbound's tag ("socks")
  };
  struct Service : Counts {
    std::string name;
    int remotePort = 0;
  };
  // inactive: no forwarding engine runs (no plan running). On a relay, online while a connector is
  // logged in to the forwarding server.
  enum class TunnelState { inactive, offline, online };
  // Why the connector's proxy engine could not reach the relay; the forwarding client behind its
  // SOCKS entry saw no more than a refusal.
  struct RelayFault {
    enum class Step {
      refused,      // the relay's port refused the TCP connection
      timeout,      // no answer in time, to the TCP connection or the TLS hello
      unreachable,  // the name or the network could not be reached (detail says which)
      tls,          // the TLS handshake failed (detail: the TLS library's reason)
      closed,       // the relay closed after the request: its rules or the user id refused it
    };
    Step step = Step::unreachable;
    std::string address;  // the relay's host:port
    std::string detail;   // the system's or the TLS library's words; may be empty
  };
  struct Tunnel {
    TunnelState state = TunnelState::inactive;
    std::optional<std::int64_t> sinceMs;  // online: when the login succeeded (ms since the epoch)
    std::optional<std::string> peer;      // relay, online: the address the connector's login came from
    // The last login failure, else (connector) the first refused service; on a relay the last login
    // it refused, also while another is online.
    std::optional<std::string> error;
    std::optional<RelayFault> relayFault;  // offline: why the last dial to the relay failed
  };

  std::optional<std::int64_t> sinceMs;  // when the running engines started; none while none runs
  std::vector<User> users;
  std::vector<Service> services;
  Tunnel tunnel;
};

// Reads the running engines' counts now; safe from any thread.
using TrafficSource = std::function<TrafficReading()>;

}  // namespace tavrin
