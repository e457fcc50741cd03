// The metrics listener's GET /healthz: whether every component runs, for a monitor that has no
// session. No component named (nothing applied yet, or a listener with no source) is not healthy.
#pragma once

#include <string>

#include "core/component.hpp"

namespace tavrin {

struct HealthAnswer {
  bool healthy = false;  // 200 when true, 503 otherwise
  std::string body;      // {"components":{"NAME":"STATE",...},"healthy":BOOL} and a line feed
};

// From each component's state ("active" when it runs).
HealthAnswer healthAnswer(const ComponentStates& components);

}  // namespace tavrin
