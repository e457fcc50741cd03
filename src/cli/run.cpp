#include "cli/run.hpp"

#include <cstdio>
#include <iostream>

#include "cli/commands.hpp"
#include "core/component.hpp"

namespace tavrin::cli {
namespace {

std::string& versionSlot() {
  static std::string version = "dev";
  return version;
}

void writeErr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void usage(const Program& program) {
  const std::string name(program.name);
  const std::string components =
      std::string(componentKey(Component::proxy)) + "/" + std::string(componentKey(forwardComponent(program.role)));
  writeErr(name + " " + programVersion() + " (sing-box " + proxyEngineVersion + ", frp " + forwardEngineVersion +
           ")\n\nUsage: " + name + " <command> [flags]\n\nCommands:\n" +
           "  desktop          start the desktop menu/tray and local browser manager\n"
           "  serve            run the Web manager and the embedded " + components + " (default)\n" +
           "  apply            apply the saved revision to the installed systemd service\n"
           "  status           print saved/applied revision and component state\n"
           "  check            validate the saved configuration with the embedded upstream checks\n"
           "  render           write derived " + components + " configuration for inspection\n" +
           "  renew-bootstrap  issue a new 15 minute local bootstrap credential\n");
  if (program.pairs) writeErr("  pair             create relay/, connector/ and app.json for a new deployment\n");
  writeErr("  install          install or update this binary as a systemd service (Linux, root)\n"
           "  update           same as install\n"
           "  rollback         switch the service back to the previous installed binary\n"
           "  uninstall        remove the systemd service, keeping configuration and releases\n"
           "  version          print versions\n"
           "\nRun \"" + name + " <command> -h\" for flags.\n");
}

void printVersion(const Program& program) {
  std::cout << program.name << " " << programVersion() << "\n"
            << "sing-box " << proxyEngineVersion << "\n"
            << "frp " << forwardEngineVersion << "\n"
            << std::flush;
}

}  // namespace

const std::string& programVersion() { return versionSlot(); }

int Run(const Program& program, const std::vector<std::string>& args, const std::string& version) {
  versionSlot() = version;
  std::string word;
  std::vector<std::string> rest;
  if (args.empty()) {
    word = "desktop";
  } else if (args[0] == "-h" || args[0] == "--help" || args[0] == "-version" || args[0] == "--version") {
    word = args[0];
  } else if (!args[0].empty() && args[0][0] == '-') {
    word = "serve";
    rest = args;
  } else {
    word = args[0];
    rest.assign(args.begin() + 1, args.end());
  }

  if (word == "version" || word == "-version" || word == "--version") {
    printVersion(program);
    return 0;
  }
  if (word == "help" || word == "-h" || word == "--help") {
    usage(program);
    return 0;
  }
  const Command* command = findCommand(program, word);
  if (command == nullptr) {
    usage(program);
    return 2;
  }
  auto outcome = (*command)(program, rest);
  if (outcome) return 0;
  if (const ConfigError* coded = outcome.error().configError()) {
    writeErr(coded->Code + ": " + coded->Message + "\n");
  } else {
    writeErr("Operation failed: " + outcome.error().text() + "\n");
  }
  return 1;
}

}  // namespace tavrin::cli
