// What the Windows forms share: UTF-8 <-> UTF-16 conversion and the system's error as a value.
#pragma once

#include <windows.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"

namespace tavrin::platform::win32 {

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

// The answers callers test for by their portable name (a missing or an existing file, a refusal)
// as errno values; any other code stays the system's own.
inline Error fileError(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return Error::system(ENOENT);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return Error::system(EEXIST);
    case ERROR_ACCESS_DENIED: return Error::system(EACCES);
    default: return systemError(code);
  }
}

}  // namespace tavrin::platform::win32
