// The `render` command's output: the plan's engine documents written into a folder for inspection.
#pragma once

#include <string>

#include "core/error.hpp"
#include "render/plan.hpp"

namespace tavrin {

// Writes "sing-box.json" and the plan's role's forwarding document ("frps.json" or "frpc.json")
// into the folder (made 0700), each indented, mode 0600. The first failure is returned; a file
// already written stays.
Result<void> writeRendered(const Plan& plan, const std::string& folder);

}  // namespace tavrin
