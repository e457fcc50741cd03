#include "cli/service/install_flags.hpp"

#include "cli/flags.hpp"

namespace tavrin::cli {

InstallFlags installFlags(const Program& program, const std::string& word, const std::vector<std::string>& args) {
  auto [flags, configDir] = newFlags(program, word);
  std::string* prefix = flags->String("prefix", program.defaultPrefix(), "installation prefix for binary releases");
  bool* enableLAN =
      flags->Bool("enable-lan", false, "Connector only: migrate an existing loopback configuration to LAN access");
  parseOrExit(*flags, args);
  return InstallFlags{*configDir, *prefix, *enableLAN};
}

Result<void> enableLANAllowed(const Program& program, const InstallFlags& flags) {
  if (flags.enableLAN && program.role != Role::connector) {
    return failPlain("--enable-lan is only supported by Connector");
  }
  return {};
}

}  // namespace tavrin::cli
