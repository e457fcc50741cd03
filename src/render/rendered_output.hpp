// The `render` command's output: the plan's engine documents written into a folder for inspection.
#pragma once

#include <string>

#include "core/error.hpp"
#include "render/plan.hpp"

namespace tavrin {

// Writes "sing-box.json" and "<forwardName>.json" ("frps" or "frpc") into the folder (made 0700),
// each indented, mode 0600. The first failure is returned; a file already written stays.
Result<void> writeRendered(const Plan& plan, const std::string& folder, const std::string& forwardName);

}  // namespace tavrin
