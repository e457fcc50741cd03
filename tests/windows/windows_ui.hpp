// What the desktop tests do as the person at the screen would, through the window system: wait
// for a window to show and read the text of a message box.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/platform/windows/win32.hpp"

namespace tavrin::test {

// The top-level window of `windowClass` (and `title`, unless null), shown on the screen unless
// `hidden` (the tray's window never shows), waited for up to `limit`; null when none came.
inline HWND waitForWindow(const wchar_t* windowClass, const wchar_t* title, std::chrono::milliseconds limit,
                          bool hidden = false) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    HWND window = ::FindWindowW(windowClass, title);
    if (window != nullptr && (hidden || ::IsWindowVisible(window))) return window;
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Whether no top-level window of `windowClass` is left within `limit`.
inline bool windowGone(const wchar_t* windowClass, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::FindWindowW(windowClass, nullptr) != nullptr) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The text a message box shows (its static text control has the id 0xFFFF).
inline std::string messageBoxText(HWND box) {
  wchar_t text[1024] = {};
  ::GetDlgItemTextW(box, 0xFFFF, text, static_cast<int>(std::size(text)));
  return platform::win32::narrow(text);
}

}  // namespace tavrin::test
