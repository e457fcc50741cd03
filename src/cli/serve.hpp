// The serve command: the management server, the optional public TLS entry and the engines of the
// last applied revision, until an interrupt or terminate signal (or the desktop stop) ends it.
#pragma once

#include <string>
#include <vector>

#include "cli/program.hpp"
#include "core/error.hpp"

namespace tavrin::cli {

// Serves the program's state directory in its role.
Result<void> serveCommand(const Program& program, const std::vector<std::string>& args);

}  // namespace tavrin::cli
