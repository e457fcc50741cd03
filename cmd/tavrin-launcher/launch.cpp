#include "launch.hpp"

#include <windows.h>

#include "platform/windows/win32.hpp"

namespace tavrin::launcher {
namespace {

using platform::win32::widen;

std::string trimmed(const std::string& text) {
  const char* blank = " \t\r\n\v\f";
  std::size_t first = text.find_first_not_of(blank);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

}  // namespace

std::optional<std::string> launch(const std::string& folder, const std::vector<std::string>& args) {
  std::string program = folder + "\\tavrin-relay.exe";
  std::vector<std::string> desktop{"desktop"};
  desktop.insert(desktop.end(), args.begin(), args.end());

  // One pipe for both streams, so the text reads as it was printed.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, &inherit, 0)) return platform::win32::lastError().text();
  ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  HANDLE input = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW startup = platform::win32::hiddenStartup(input, write, write);
  PROCESS_INFORMATION started{};
  std::wstring commandLine = platform::win32::commandLine(program, desktop);
  BOOL ok = ::CreateProcessW(widen(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &startup, &started);
  DWORD startError = ok ? 0 : ::GetLastError();
  ::CloseHandle(write);
  if (input != INVALID_HANDLE_VALUE) ::CloseHandle(input);
  if (!ok) {
    ::CloseHandle(read);
    return platform::win32::systemError(startError).wrap("start " + program).text();
  }

  std::string printed;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got > 0) printed.append(buffer, got);
  ::CloseHandle(read);
  ::WaitForSingleObject(started.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(started.hProcess, &code);
  ::CloseHandle(started.hProcess);
  ::CloseHandle(started.hThread);
  if (code == 0) return std::nullopt;
  std::string shown = trimmed(printed);
  return shown.empty() ? "exit status " + std::to_string(code) : shown;
}

}  // namespace tavrin::launcher
