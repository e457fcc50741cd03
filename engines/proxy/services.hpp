// What a connection handler needs from its engine: the admission in force (users and route rules,
// read once per connection), the outbounds, the log and the handshake deadline. The engine owns
// all of it and outlives every handler.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "engines/common/log.hpp"
#include "engines/proxy/admission.hpp"
#include "engines/proxy/outbound/outbound.hpp"

namespace tavrin::proxy {

struct Services {
  const AdmissionSlot& admission;
  const std::vector<std::unique_ptr<Outbound>>& outbounds;
  const EngineLog& log;
  std::chrono::milliseconds handshakeTimeout;
};

}  // namespace tavrin::proxy
