#include <filesystem>
#include <string>

#include "cli/flags.hpp"
#include "platform/platform.hpp"

namespace tavrin::cli {

// The user's configuration folder, else the home folder itself when the system names none.
std::string desktopConfigDir() {
  std::string base = platform::userConfigDir();
  if (base.empty()) base = platform::homeDir();
  return base.empty() ? "tavrin-relay" : (std::filesystem::path(base) / "tavrin-relay").string();
}

}  // namespace tavrin::cli
