// What a connection handler needs from its engine: the router, the outbounds, the relay buffers,
// the log and the handshake deadline. The engine owns all of it and outlives every handler.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "engines/proxy/log.hpp"
#include "engines/proxy/net/buffer_pool.hpp"
#include "engines/proxy/outbound/outbound.hpp"
#include "engines/proxy/route/router.hpp"

namespace tavrin::proxy {

struct Services {
  const Router& router;
  const std::vector<std::unique_ptr<Outbound>>& outbounds;
  BufferPool& buffers;
  const EngineLog& log;
  std::chrono::milliseconds handshakeTimeout;
};

}  // namespace tavrin::proxy
