// The value rules of each role's document. Store::validate runs the common checks and then these.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavrin {

class Store;

struct PortRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool contains(std::int64_t port) const { return start <= port && port <= end; }
  bool contains(const PortRange& inner) const { return start <= inner.start && inner.end <= end; }
};

// The forwarding server's allowed ports: entries {start, end} or {single}, in list order.
Result<std::vector<PortRange>> allowPorts(const json::Value* value);
// The ports one route rule opens: its `port` entries, then its `port_range` entries.
Result<std::vector<PortRange>> ruleRanges(const json::Value& rule);

Result<void> validateRelay(const Store& store, const json::Value& document, const json::Object& secrets);
Result<void> validateHome(const Store& store, const json::Value& document, const json::Object& secrets);

}  // namespace tavrin
