#include "render/port_ranges.hpp"

#include "core/checks.hpp"

namespace tavrin {

Result<std::vector<PortRange>> allowPorts(const json::Value* value) {
  const json::Array* list = listOf(value, 32);
  if (list == nullptr) return failConfig("invalidFields", "frps.allowPorts 须为 1–32 项。", 400);
  std::vector<PortRange> ranges;
  for (const json::Value& entry : *list) {
    if (!entry.isObject()) return failConfig("invalidFields", "frps.allowPorts 项无效。", 400);
    if (entry.find("single") != nullptr) {
      if (auto ok = checkKeys(&entry, {"single"}, {"single"}); !ok) return fail(ok.error());
      auto single = port(entry.find("single"));
      if (!single) return fail(single.error());
      ranges.push_back({*single, *single});
      continue;
    }
    if (auto ok = checkKeys(&entry, {"start", "end"}, {"start", "end"}); !ok) return fail(ok.error());
    auto start = port(entry.find("start"));
    if (!start) return fail(start.error());
    auto end = port(entry.find("end"));
    if (!end) return fail(end.error());
    if (*end < *start) return failConfig("invalidPort", "frps.allowPorts 的 start 不能大于 end。", 400);
    ranges.push_back({*start, *end});
  }
  return ranges;
}

}  // namespace tavrin
