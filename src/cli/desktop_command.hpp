// The `desktop` command: control actions on a running child, or start one and keep its tray.
#pragma once

#include <string>
#include <vector>

#include "cli/program.hpp"
#include "core/error.hpp"

namespace tavrin::cli {

// The command with its flags --action, --no-tray and --no-browser.
Result<void> desktopCommand(const Program& program, const std::vector<std::string>& args);

}  // namespace tavrin::cli
