#include <filesystem>
#include <string>

#include "cli/flags.hpp"
#include "core/platform/platform.hpp"

namespace tavrin::cli {

// The user's configuration folder, else the home folder itself when the system names none.
std::string desktopConfigDir(const Program& program) {
  const std::string folder(program.configFolder());
  std::string base = platform::userConfigDir();
  if (base.empty()) base = platform::homeDir();
  return base.empty() ? folder : (std::filesystem::path(base) / folder).string();
}

}  // namespace tavrin::cli
