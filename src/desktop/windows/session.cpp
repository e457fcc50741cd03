// Windows: the user's interface language and the error message box.
#include <windows.h>

#include "core/platform/windows/win32.hpp"
#include "desktop/platform.hpp"

namespace tavrin::platform {

// The primary language is the low 10 bits of the language id; Chinese is 4.
bool interfaceLanguageChinese() { return (::GetUserDefaultUILanguage() & 0x3ff) == LANG_CHINESE; }

// No owner window, the title "Tavrin Relay", the error icon and a single OK button (style 16).
void showErrorMessage(const std::string& text) {
  if (text.empty()) return;
  static_assert((MB_ICONERROR | MB_OK) == 16);
  ::MessageBoxW(nullptr, win32::widen(text).c_str(), L"Tavrin Relay", MB_ICONERROR | MB_OK);
}

}  // namespace tavrin::platform
