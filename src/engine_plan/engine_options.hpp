// A plan's engine documents as the engines' own readers left them: completed with defaults and
// validated, ready to create an engine from.
#pragma once

#include <optional>
#include <vector>

#include "engines/forward/options/client_config.hpp"
#include "engines/forward/options/server_config.hpp"
#include "engines/proxy/options/options.hpp"

namespace tavrin {

struct EngineOptions {
  proxy::Options proxy;
  std::optional<forward::ServerConfig> server;    // relay
  std::optional<forward::ClientDocument> client;  // connector
  // Further forwarding servers; when empty the relay runs `server` alone.
  std::vector<forward::ServerConfig> frpServers;
};

}  // namespace tavrin
