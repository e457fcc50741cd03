// Prints the systemd unit of one of the two programs for a binary at a given path, exactly as
// `install` writes it; the Debian package ships what this prints. Built, never installed.
//   tavrin-unit-file tavrin-relay|tavrin-connector BINARY
#include <cstdio>
#include <iostream>
#include <string>

#include "cli/program.hpp"
#include "cli/service/systemd.hpp"

int main(int argc, char** argv) {
  using namespace tavrin::cli;
  if (argc != 3) {
    std::fputs("usage: tavrin-unit-file tavrin-relay|tavrin-connector BINARY\n", stderr);
    return 2;
  }
  const std::string name = argv[1];
  for (const Program* program : {&relayProgram, &connectorProgram}) {
    if (program->name == name) {
      std::cout << unitText(*program, argv[2]) << std::flush;
      return std::cout ? 0 : 1;
    }
  }
  std::fputs(("tavrin-unit-file: no program named " + name + "\n").c_str(), stderr);
  return 2;
}
