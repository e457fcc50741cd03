// renew-bootstrap: a new local bootstrap credential for the manager's first sign-in, valid for
// 15 minutes, written into the private state directory.
#pragma once

#include <string>
#include <vector>

#include "cli/program.hpp"
#include "core/error.hpp"

namespace tavrin::cli {

Result<void> renewBootstrapCommand(const Program& program, const std::vector<std::string>& args);

}  // namespace tavrin::cli
