// The management settings as the programs that serve them take them: read from a `management`
// object once, here, and handed on as values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/host_port.hpp"
#include "core/json.hpp"

namespace tavrin {

class Store;

struct ManagementSettings {
  IPEndpoint listen;  // where the manager listens; port 0 for whichever port is free
  bool https = false;
  // The certificate and key files when `https` is on and both name usable TLS assets; a manager
  // asked for HTTPS without them refuses to start.
  struct TLSFiles {
    std::string certificate;
    std::string key;
  };
  std::optional<TLSFiles> tlsFiles;
  std::optional<IPEndpoint> frontend;  // the public TLS entry, when `frontend` holds an IP and a port
  std::vector<std::string> allowedHosts;  // the host names a request's Host and Origin may carry
  json::Object object;  // the object these were read from, as a saved one is compared with it
};

// Which port the manager listens on: the saved one, or any free one (a desktop child's loopback
// manager, which publishes the port it was given).
enum class ListenPort { saved, any };

// Reads `management`; a listen address that is not an IP address, or a saved port that is not
// 1-65535, is refused. Anything else the object lacks reads as off: no HTTPS unless `https` is
// true, no public entry unless `frontend` holds a valid one.
Result<ManagementSettings> readManagementSettings(const Store& store, json::Object management, ListenPort port);

}  // namespace tavrin
