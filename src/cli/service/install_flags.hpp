// The flags shared by install, update, rollback and uninstall.
#pragma once

#include <string>
#include <vector>

#include "cli/program.hpp"
#include "core/error.hpp"

namespace tavrin::cli {

struct InstallFlags {
  std::string configDir;
  std::string prefix;
  bool enableLAN = false;
};

// Parses the flags of the command `word`; a parse that ends the command exits the process.
InstallFlags installFlags(const Program& program, const std::string& word, const std::vector<std::string>& args);

// --enable-lan belongs to the connector: any other program refuses it before anything else.
Result<void> enableLANAllowed(const Program& program, const InstallFlags& flags);

}  // namespace tavrin::cli
