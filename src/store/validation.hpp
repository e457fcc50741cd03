// The value rules of each role's document, each the reading of its values. Revisions::read runs the
// common checks and then these.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "render/port_ranges.hpp"
#include "render/role_documents.hpp"
#include "store/management.hpp"
#include "store/tls_assets.hpp"

namespace tavrin {

// The ports one route rule opens: its `port` entries, then its `port_range` entries.
Result<std::vector<PortRange>> ruleRanges(const json::Value& rule);

// The role's own sections of a document whose common parts (shape, schema, log, management) were
// read already; the log level is left to the caller.
Result<RelayDocument> readRelay(const TlsAssets& assets, const json::Value& document, const json::Object& secrets,
                                const ManagementDocument& management);
Result<HomeDocument> readHome(const TlsAssets& assets, const json::Value& document, const json::Object& secrets,
                              const ManagementDocument& management);

}  // namespace tavrin
