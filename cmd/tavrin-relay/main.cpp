#include "cli/run.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
  tavrin::platform::writeStandardStreamsAsBytes();
  return tavrin::cli::Run(tavrin::platform::programArguments(argc, argv), "1.0.0");
}
