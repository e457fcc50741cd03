// The ports a relay document lets the forwarding server expose: the store checks a draft with them
// and the forwarding server's document lists them again.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavrin {

struct PortRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool contains(std::int64_t port) const { return start <= port && port <= end; }
  bool contains(const PortRange& inner) const { return start <= inner.start && inner.end <= end; }
};

// The forwarding server's allowed ports: entries {start, end} or {single}, in list order.
Result<std::vector<PortRange>> allowPorts(const json::Value* value);

}  // namespace tavrin
