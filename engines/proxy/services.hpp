// What a connection handler needs from its engine: the router, the outbounds, the log, the
// handshake deadline, none of it changed once the engine runs, and the traffic counts. The engine owns all of it and outlives every handler.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "engines/common/log.hpp"
#include "engines/common/traffic.hpp"
#include "engines/proxy/outbound/outbound.hpp"
#include "engines/proxy/route/router.hpp"

namespace tavrin::proxy {

struct Services {
  const Router& router;
  const std::vector<std::unique_ptr<Outbound>>& outbounds;
  const EngineLog& log;
  std::chrono::milliseconds handshakeTimeout;
  engines::TrafficTable& traffic;  // each handler writes only its own reactor's cells
};

}  // namespace tavrin::proxy
