// TCP connection to a destination: a name is resolved asynchronously and each of its addresses is
// tried in turn. The caller arms the session's upstream deadline around it.
#pragma once

#include "engines/proxy/net/asio.hpp"
#include "engines/proxy/net/session.hpp"
#include "engines/proxy/protocol/destination.hpp"

namespace tavrin::proxy {

// Leaves session.upstream connected (non-blocking, tuned as every leg) or returns the last error.
Task<error_code> dial(Session& session, const Destination& destination);

}  // namespace tavrin::proxy
