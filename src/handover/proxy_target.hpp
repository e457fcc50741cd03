// Where the public entry sends the connections that are for the proxy engine: the runtime tells
// it, the entry asks for it on each connection.
#pragma once

#include <string>

namespace tavrin {

struct ProxyTarget {
  std::string address;     // host:port of the proxy engine's TLS inbound
  std::string serverName;  // the SNI name that inbound expects
  bool running = false;
};

}  // namespace tavrin
