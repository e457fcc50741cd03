// How the store applies a revision: to engines inside this process (Runtime) or to an installed
// service (the systemd controller).
#pragma once

#include <cstdint>
#include <optional>

#include "core/component.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "render/plan.hpp"

namespace tavrin {

class Controller {
 public:
  virtual ~Controller() = default;
  // Each component's "inactive", "active" or "failed" (a copy).
  virtual ComponentStates Components() = 0;
  // Runs the plan of the applied document in place of whatever ran before.
  virtual Result<void> Restart(const json::Object& document, const Plan& plan) = 0;
  // The same, keeping what the plan still allows: says how many open connections it cut, or
  // nothing where it cannot tell (a controller that restarts everything).
  virtual Result<std::optional<std::uint64_t>> Reconfigure(const json::Object& document, const Plan& plan) {
    if (auto restarted = Restart(document, plan); !restarted) return fail(restarted.error());
    return std::optional<std::uint64_t>();
  }
  virtual Result<void> Stop() = 0;
};

}  // namespace tavrin
