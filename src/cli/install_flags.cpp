/*
 * Adds the two flags to the set a command starts from, parses, and only then copies the values
 * out, because the pointers lead into storage the flag set owns.
 */
#include "cli/install_flags.hpp"

#include "cli/flags.hpp"
#include "cli/systemd.hpp"

namespace tavrin::cli {

InstallFlags installFlags(const std::string& word, const std::vector<std::string>& args) {
  auto [flags, configDir] = newFlags(word);
  std::string* prefix = flags->String("prefix", defaultPrefix, "installation prefix for binary releases");
  bool* enableLAN =
      flags->Bool("enable-lan", false, "Connector only: migrate an existing loopback configuration to LAN access");
  parseOrExit(*flags, args);
  return InstallFlags{*configDir, *prefix, *enableLAN};
}

}  // namespace tavrin::cli
