// The home services a new bundle starts with, from pair's --service NAME=HOST:PORT[:REMOTEPORT]
// flags: each reached by the app at 127.0.0.1 and its remote port, through the proxy (the relay's
// route rules let the app user reach the remote ports and nothing else).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace tavrin::cli {

struct HomeService {
  std::string name;
  std::string host;  // as the connector dials it on the home network
  std::uint16_t port = 0;
  std::uint16_t remotePort = 0;  // opened on the relay's loopback
};

// The remote ports the blank relay opens and lets its app user reach.
inline constexpr std::uint16_t firstRemotePort = 18000;
inline constexpr std::uint16_t lastRemotePort = 18999;

class HomeServices {
 public:
  // Takes one --service value; what it says of a value it refuses (its form, or a clash with one
  // taken before), nothing when it takes it.
  std::optional<std::string> add(const std::string& value);

  // The services in the order given, each remote port not given chosen from the free ones; the
  // example service when none was given.
  std::vector<HomeService> settle() const;

 private:
  std::vector<HomeService> given_;  // remotePort 0: to be chosen
};

// Where the app reaches the service: "127.0.0.1:REMOTEPORT" (localhost is not routed).
std::string appAddress(const HomeService& service);

// The connector's frpc.proxies and app.json's proxies for these services.
json::Array connectorProxies(const std::vector<HomeService>& services);
json::Array appProxies(const std::vector<HomeService>& services);

}  // namespace tavrin::cli
