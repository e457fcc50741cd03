// The value rules of each role's document. Revisions::validate runs the common checks and then these.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "render/port_ranges.hpp"
#include "store/tls_assets.hpp"

namespace tavrin {

// The ports one route rule opens: its `port` entries, then its `port_range` entries.
Result<std::vector<PortRange>> ruleRanges(const json::Value& rule);

Result<void> validateRelay(const TlsAssets& assets, const json::Value& document, const json::Object& secrets);
Result<void> validateHome(const TlsAssets& assets, const json::Value& document, const json::Object& secrets);

}  // namespace tavrin
