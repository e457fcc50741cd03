// The counts of one proxy (a service), as both sides of the forwarding engine keep them.
#pragma once

#include <string>

#include "engines/common/traffic.hpp"

namespace tavrin::forward {

// Bytes of its user connections, "up" from the user towards the local service and "down" back,
// and its user connections: on the client counted from the local service's answer to the
// connection's end, on the server from the start of the relay to its end.
struct ServiceTraffic : engines::TrafficTotals {
  std::string name;
  int remotePort = 0;
};

}  // namespace tavrin::forward
