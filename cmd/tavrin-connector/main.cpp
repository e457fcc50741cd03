// The home side: the same commands as tavrin-relay, on the connector role.
#include "cli/run.hpp"
#include "core/platform/platform.hpp"

int main(int argc, char** argv) {
  tavrin::platform::writeStandardStreamsAsBytes();
  return tavrin::cli::Run(tavrin::cli::connectorProgram, tavrin::platform::programArguments(argc, argv), "1.0.0");
}
