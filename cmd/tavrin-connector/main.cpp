// The home side: the same commands as tavrin-relay, on the connector role.
#include <string>
#include <vector>

#include "cli/run.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tavrin::cli::Run(tavrin::cli::connectorProgram, args, "1.0.0");
}
