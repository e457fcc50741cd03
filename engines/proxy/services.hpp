// What a connection handler needs from its engine: the router, the outbounds, the log and the
// handshake deadline, none of it changed once the engine runs. The engine owns all of it and outlives every handler.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "engines/common/log.hpp"
#include "engines/proxy/outbound/outbound.hpp"
#include "engines/proxy/route/router.hpp"

namespace tavrin::proxy {

struct Services {
  const Router& router;
  const std::vector<std::unique_ptr<Outbound>>& outbounds;
  const EngineLog& log;
  std::chrono::milliseconds handshakeTimeout;
};

}  // namespace tavrin::proxy
