// Runs a program of ours to its end and collects what it printed, with a time limit.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tavrin::test {

struct ProcessResult {
  int exitCode = -1;  // -1 when it was killed by a signal or the time limit
  std::string out;
  std::string err;
};

// argv[0] is the program path; `env` entries are set on top of this process's environment
// (an empty value unsets the variable).
ProcessResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                         int timeoutSeconds = 60, const std::string& input = "");

// The path of a program built by this project, e.g. "cmd/tavrin-relay/tavrin-relay".
std::string builtProgram(const std::string& relativePath);

}  // namespace tavrin::test
