// The data path's check of a bounded user's bytes: before each buffer one direction of its
// connection writes, how many of them may go.
#pragma once

#include <cstddef>

#include "engines/proxy/bounds/user_meter.hpp"
#include "engines/proxy/net/asio.hpp"
#include "engines/proxy/net/session.hpp"

namespace tavrin::proxy {

// Waits for `bucket` when the user has a rate, then says how many of `bytes` fit in its quota: 0
// when none do (the connection is to be cut) or when `session` stopped while it waited.
Task<std::size_t> meteredBytes(Session& session, UserMeter& meter, RateBucket& bucket, std::size_t bytes);

}  // namespace tavrin::proxy
