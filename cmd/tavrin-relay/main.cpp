#include <csignal>
#include <string>
#include <vector>

#include "cli/run.hpp"

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A write to a peer that has gone away must fail with EPIPE, not end the program (the engines
  // already send without the signal; this covers every other socket and pipe of the process).
  std::signal(SIGPIPE, SIG_IGN);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  return tavrin::cli::Run(tavrin::cli::relayProgram, args, "1.0.0");
}
