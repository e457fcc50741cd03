// What a connection handler needs from its engine: the admission in force (users and route rules,
// read once per connection, or per stream of a mux connection), the outbounds, the log, the
// handshake and idle deadlines, the notes of refusals, and the list of open connections that a
// change of admission looks over. The engine owns all of it and outlives every handler.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "engines/common/log.hpp"
#include "engines/proxy/admission.hpp"
#include "engines/proxy/inbound/refusal_notes.hpp"
#include "engines/proxy/open_connections.hpp"
#include "engines/proxy/outbound/outbound.hpp"

namespace tavrin::proxy {

struct Services {
  const AdmissionSlot& admission;
  const std::vector<std::unique_ptr<Outbound>>& outbounds;
  const EngineLog& log;
  std::chrono::milliseconds handshakeTimeout;
  std::chrono::milliseconds idleTimeout;  // of a connection that serves streams itself
  RefusalNotes& refusals;
  OpenConnections& open;
};

}  // namespace tavrin::proxy
