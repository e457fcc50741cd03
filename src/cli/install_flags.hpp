// The flags shared by install, update, rollback and uninstall.
#pragma once

#include <string>
#include <vector>

namespace tavrin::cli {

struct InstallFlags {
  std::string configDir;
  std::string prefix;
  bool enableLAN = false;
};

// Parses the flags of the command `word`; a parse that ends the command exits the process.
InstallFlags installFlags(const std::string& word, const std::vector<std::string>& args);

}  // namespace tavrin::cli
