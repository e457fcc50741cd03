// apply, status and enable-lan: the saved revision applied to the installed service, the run state
// printed, and the connector's switch of the management page to LAN access.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace tavrin::cli {

Result<void> applyCommand(const std::vector<std::string>& args);
Result<void> statusCommand(const std::vector<std::string>& args);
Result<void> enableLANCommand(const std::vector<std::string>& args);

}  // namespace tavrin::cli
