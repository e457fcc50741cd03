// install/update, rollback and uninstall: the program as a systemd service on Linux. Releases live
// under the prefix in releases/NAME; `current` names the running one and `previous` the one
// rollback returns to. Uninstall keeps configuration and releases.
#pragma once

#include <string>
#include <vector>

#include "cli/program.hpp"
#include "core/error.hpp"

namespace tavrin::cli {

Result<void> installCommand(const Program& program, const std::string& word, const std::vector<std::string>& args);
Result<void> rollbackCommand(const Program& program, const std::vector<std::string>& args);
Result<void> uninstallCommand(const Program& program, const std::vector<std::string>& args);

}  // namespace tavrin::cli
