// The serve command: the management server, the optional public TLS entry and the engines of the
// last applied revision, until an interrupt or terminate signal (or the desktop stop) ends it.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace tavrin::cli {

// Serves the state directory in `role` ("relay" or "connector").
Result<void> serveCommand(const std::string& role, const std::vector<std::string>& args);

}  // namespace tavrin::cli
