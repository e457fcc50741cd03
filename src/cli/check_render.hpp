// check and render: derive the saved revision's engine documents and have the engines read them
// back, without starting anything; render also writes them into a folder for inspection.
#pragma once

#include <string>
#include <vector>

#include "cli/program.hpp"
#include "core/error.hpp"

namespace tavrin::cli {

Result<void> checkRenderCommand(const Program& program, const std::string& word, const std::vector<std::string>& args);

}  // namespace tavrin::cli
