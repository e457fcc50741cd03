// Windows forms of the desktop calls: the Run key of the current user, a hidden detached child
// (CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP), the shell's URL handler and the file explorer.
#include <windows.h>

#include "platform/desktop.hpp"
#include "platform/windows/win32.hpp"

namespace tavrin::platform {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kRunValue = L"TavrinRelay";

struct KeyHold {
  HKEY key = nullptr;
  ~KeyHold() {
    if (key != nullptr) ::RegCloseKey(key);
  }
};

Result<void> openRunKeyForWriting(KeyHold& hold) {
  LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hold.key, nullptr);
  if (rc != ERROR_SUCCESS) return fail(win32::systemError(static_cast<DWORD>(rc)));
  return {};
}

// Starts a process and lets it go: its handles are closed, it is never waited for.
Result<void> startProcess(const wchar_t* application, std::wstring commandLine, DWORD flags, STARTUPINFOW& startup) {
  PROCESS_INFORMATION started{};
  bool inheritHandles = (startup.dwFlags & STARTF_USESTDHANDLES) != 0;
  if (!::CreateProcessW(application, commandLine.data(), nullptr, nullptr, inheritHandles, flags, nullptr, nullptr,
                        &startup, &started)) {
    return fail(win32::lastError());
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return {};
}

}  // namespace

bool userInterfaceChinese() { return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_CHINESE; }

Result<std::optional<std::string>> startupEntry() {
  KeyHold hold;
  LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &hold.key);
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != ERROR_SUCCESS) return fail(win32::systemError(static_cast<DWORD>(rc)));
  DWORD type = 0;
  DWORD size = 0;
  rc = ::RegQueryValueExW(hold.key, kRunValue, nullptr, &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != ERROR_SUCCESS) return fail(win32::systemError(static_cast<DWORD>(rc)));
  std::wstring text(size / sizeof(wchar_t), L'\0');
  rc = ::RegQueryValueExW(hold.key, kRunValue, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
  if (rc != ERROR_SUCCESS) return fail(win32::systemError(static_cast<DWORD>(rc)));
  text.resize(size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return win32::narrow(text);
}

Result<void> setStartupEntry(const std::string& commandLine) {
  KeyHold hold;
  if (auto opened = openRunKeyForWriting(hold); !opened) return opened;
  std::wstring text = win32::widen(commandLine);
  auto bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
  LSTATUS rc = ::RegSetValueExW(hold.key, kRunValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), bytes);
  if (rc != ERROR_SUCCESS) return fail(win32::systemError(static_cast<DWORD>(rc)));
  return {};
}

Result<void> removeStartupEntry() {
  KeyHold hold;
  if (auto opened = openRunKeyForWriting(hold); !opened) return opened;
  LSTATUS rc = ::RegDeleteValueW(hold.key, kRunValue);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return fail(win32::systemError(static_cast<DWORD>(rc)));
  return {};
}

// The rules the C runtime uses to split a command line: quotes around an argument with blanks,
// tabs or quotes; backslashes doubled where they stand before a quote.
std::string quoteArgument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos) return std::string(argument);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

Result<void> startDetached(const std::string& program, const std::vector<std::string>& args,
                           const std::string& logPath) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE log = ::CreateFileW(win32::widen(logPath).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return fail(win32::lastError().wrap("open " + logPath));
  HANDLE input = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                               nullptr);

  STARTUPINFOW startup = win32::hiddenStartup(input, log, log);
  auto started = startProcess(win32::widen(program).c_str(), win32::commandLine(program, args),
                              CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, startup);
  ::CloseHandle(log);
  if (input != INVALID_HANDLE_VALUE) ::CloseHandle(input);
  if (!started) return fail(started.error().wrap("start " + program));
  return {};
}

// The shell's URL handler, as a user's double-click would run it: in its own window.
Result<void> openURL(const std::string& url) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  return startProcess(nullptr, win32::commandLine("rundll32.exe", {"url.dll,FileProtocolHandler", url}), 0, startup);
}

Result<void> openFolder(const std::string& folder) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  return startProcess(nullptr, win32::commandLine("explorer.exe", {folder}), 0, startup);
}

Result<std::string> executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return fail(win32::lastError());
    if (n < path.size()) {
      path.resize(n);
      return win32::narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace tavrin::platform
