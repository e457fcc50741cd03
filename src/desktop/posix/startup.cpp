// Start at login on a freedesktop session: the XDG autostart file TavrinRelay.desktop, whose Exec=
// line holds the command text (escaped as a desktop-entry string).
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/durable.hpp"
#include "core/read_file.hpp"
#include "desktop/platform.hpp"

namespace tavrin::platform {
namespace {

// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart when that is unset or not absolute.
std::string autostartFile() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      const passwd* entry = ::getpwuid(::getuid());
      home = entry != nullptr ? entry->pw_dir : "";
    }
    base = std::string(home) + "/.config";
  }
  return base + "/autostart/TavrinRelay.desktop";
}

// Desktop-entry string values escape the backslash and the control characters.
std::string escapeValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescapeValue(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      default: out += text[i];
    }
  }
  return out;
}

}  // namespace

Result<std::optional<std::string>> readStartupEntry() {
  const std::string path = autostartFile();
  auto bytes = readFileBytes(path);
  if (!bytes) {
    const auto code = bytes.error().systemCode();
    if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) return std::nullopt;
    return fail(bytes.error());
  }
  std::size_t start = 0;
  while (start < bytes->size()) {
    std::size_t end = bytes->find('\n', start);
    if (end == std::string::npos) end = bytes->size();
    std::string line = bytes->substr(start, end - start);
    if (line.starts_with("Exec=")) return unescapeValue(line.substr(5));
    start = end + 1;
  }
  return std::string();
}

Result<void> writeStartupEntry(const std::string& command) {
  return atomicBytes(autostartFile(),
                     "[Desktop Entry]\n"
                     "Type=Application\n"
                     "Name=Tavrin Relay\n"
                     "Comment=Start Tavrin Relay in the background\n"
                     "Exec=" + escapeValue(command) + "\n"
                     "Terminal=false\n"
                     "X-GNOME-Autostart-enabled=true\n");
}

Result<void> removeStartupEntry() {
  const std::string path = autostartFile();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return fail(Error::system(ec).wrap("remove " + path));
  }
  return {};
}

}  // namespace tavrin::platform
