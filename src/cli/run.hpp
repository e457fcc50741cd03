// The program's entry: chooses the command, prints usage and versions, and maps a command's
// outcome to its exit code (0 success, 1 failure, 2 unknown command or bad flags).
#pragma once

#include <string>
#include <vector>

#include "cli/program.hpp"

namespace tavrin::cli {

inline constexpr const char* proxyEngineVersion = "1.12.12";
inline constexpr const char* forwardEngineVersion = "0.65.0";

int Run(const Program& program, const std::vector<std::string>& args, const std::string& version);

// The version Run was given ("dev" before that).
const std::string& programVersion();

}  // namespace tavrin::cli
