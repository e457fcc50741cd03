// Copies both ways between a session's client and upstream until both ends have finished. An end
// of input on one side becomes a half-close on the other; an error on either ends both.
#pragma once

#include "engines/proxy/net/asio.hpp"
#include "engines/proxy/net/buffer_pool.hpp"
#include "engines/proxy/net/session.hpp"

namespace tavrin::proxy {

struct RelayStart {
  bool upstreamSendsVlessResponse = false;  // strip the response header before the first bytes
};

Task<void> relay(Session& session, BufferPool& buffers, RelayStart start);

}  // namespace tavrin::proxy
