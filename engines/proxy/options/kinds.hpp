// The registry of inbound and outbound kinds: one explicit table per direction mapping a `type` to
// its reader.
#pragma once

#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "engines/proxy/options/options.hpp"

namespace tavrin::proxy {

Result<InboundOptions> readInbound(const json::Value& value, const std::string& path);
Result<OutboundOptions> readOutbound(const json::Value& value, const std::string& path);

}  // namespace tavrin::proxy
