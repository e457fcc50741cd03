// The per-user start-at-logon entry: it starts desktop mode without opening the browser.
#include <filesystem>

#include "desktop/command_text.hpp"
#include "desktop/desktop.hpp"
#include "desktop/platform.hpp"

namespace tavrin::desktop {

std::string desktopStartupCommand(const std::string& program) {
  const std::filesystem::path launcher =
      std::filesystem::path(program).parent_path() / platform::executableName("Tavrin Relay");
  std::error_code ec;
  if (std::filesystem::is_regular_file(launcher, ec)) return startupQuoted(launcher.string()) + " --no-browser";
  return startupQuoted(program) + " desktop --no-browser";
}

Result<bool> desktopStartupEnabled() {
  auto entry = platform::readStartupEntry();
  if (!entry) return fail(entry.error());
  return entry->has_value();
}

Result<void> setDesktopStartup(bool on) {
  if (!on) return platform::removeStartupEntry();
  auto program = platform::ownExecutable();
  if (!program) return fail(program.error());
  return platform::writeStartupEntry(desktopStartupCommand(*program));
}

}  // namespace tavrin::desktop
