#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cli/flags.hpp"

namespace tavrin::cli {
namespace {

std::string homeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return "";
}

}  // namespace

// XDG_CONFIG_HOME, else ~/.config; the home folder itself when no configuration folder can be
// named (no home, or a relative XDG_CONFIG_HOME).
std::string desktopConfigDir(const Program& program) {
  const std::string folder(program.configFolder());
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    base = xdg[0] == '/' ? std::string(xdg) : homeDir();
  } else if (std::string home = homeDir(); !home.empty()) {
    base = home + "/.config";
  }
  return base.empty() ? folder : base + "/" + folder;
}

}  // namespace tavrin::cli
