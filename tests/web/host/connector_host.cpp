// A host for tests that serves a state directory in the connector role with the serve command's
// own code and command line: `tavrin-test-connector-host serve --config-dir DIR`. It stands in for
// the connector program so the page's connector form can be driven against the real manager.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/serve.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "serve") args.erase(args.begin());
  auto served = tavrin::cli::serveCommand("connector", args);
  if (served) return 0;
  const tavrin::ConfigError* coded = served.error().configError();
  const std::string text = coded ? coded->Code + ": " + coded->Message : served.error().text();
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}
