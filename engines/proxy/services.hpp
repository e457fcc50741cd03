// What a connection handler needs from its engine: the router, the outbounds, the log, the
// handshake and idle deadlines, none of it changed once the engine runs, and the traffic counts
// and the notes of refusals. The engine owns all of it and outlives every handler.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "engines/common/log.hpp"
#include "engines/common/traffic.hpp"
#include "engines/proxy/inbound/refusal_notes.hpp"
#include "engines/proxy/outbound/outbound.hpp"
#include "engines/proxy/route/router.hpp"

namespace tavrin::proxy {

struct Services {
  const Router& router;
  const std::vector<std::unique_ptr<Outbound>>& outbounds;
  const EngineLog& log;
  std::chrono::milliseconds handshakeTimeout;
  std::chrono::milliseconds idleTimeout;  // of a connection that serves streams itself
  engines::TrafficTable& traffic;  // each handler writes only its own reactor's cells
  RefusalNotes& refusals;
};

}  // namespace tavrin::proxy
