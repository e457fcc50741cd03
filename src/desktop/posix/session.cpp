// What a POSIX desktop session offers the desktop mode: the interface language and the error box.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/platform.hpp"

namespace tavrin::platform {
namespace {

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

// A POSIX session names its interface language only through the locale variables, which the
// caller reads first; with none of them set the locale is "C", which is English.
bool interfaceLanguageChinese() { return false; }

// zenity's error dialog when a display is there; otherwise (or when zenity cannot run) the text
// goes to standard error.
void showErrorMessage(const std::string& text) {
  if (text.empty()) return;
  if (set("DISPLAY") || set("WAYLAND_DISPLAY")) {
    auto shown = runCaptured("zenity", {"--error", "--title=Tavrin Relay", "--no-markup", "--text=" + text});
    if (shown) return;
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace tavrin::platform
