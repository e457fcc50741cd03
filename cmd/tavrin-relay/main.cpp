#include <csignal>

#include "cli/run.hpp"
#include "core/platform/platform.hpp"

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A write to a peer that has gone away must fail with EPIPE, not end the program (the engines
  // already send without the signal; this covers every other socket and pipe of the process).
  std::signal(SIGPIPE, SIG_IGN);
#endif
  tavrin::platform::writeStandardStreamsAsBytes();
  return tavrin::cli::Run(tavrin::cli::relayProgram, tavrin::platform::programArguments(argc, argv), "1.0.0");
}
