// What the desktop files of the Windows platform share: UTF-8 and UTF-16 conversion and the
// system's last error as an Error.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::platform::windows {

inline std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

inline Error systemError(DWORD code) {
  return Error::system(std::error_code(static_cast<int>(code), std::system_category()));
}

inline Error lastError() { return systemError(::GetLastError()); }

}  // namespace tavrin::platform::windows
