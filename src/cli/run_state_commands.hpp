// apply, status and enable-lan: the saved revision applied to the installed service, the run state
// printed, and the connector's switch of the management page to LAN access.
#pragma once

#include <string>
#include <vector>

#include "cli/program.hpp"
#include "core/error.hpp"

namespace tavrin::cli {

Result<void> applyCommand(const Program& program, const std::vector<std::string>& args);
Result<void> statusCommand(const Program& program, const std::vector<std::string>& args);
Result<void> enableLANCommand(const Program& program, const std::vector<std::string>& args);

}  // namespace tavrin::cli
