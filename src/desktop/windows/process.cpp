// Windows: starting programs for desktop mode. The background child runs hidden with no window
// and in a new process group (0x08000200), the browser opens through the system's URL handler,
// folders in the file explorer, and the launcher runs the main program with no window.
#include <windows.h>

#include <string>
#include <vector>

#include "core/platform/windows/win32.hpp"
#include "desktop/command_text.hpp"
#include "desktop/platform.hpp"

namespace tavrin::platform {
namespace {

using win32::lastError;
using win32::narrow;
using win32::widen;

constexpr DWORD kBackgroundFlags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;  // 0x08000200
static_assert(kBackgroundFlags == 0x08000200);

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  void reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

std::wstring commandLine(const std::string& program, const std::vector<std::string>& args) {
  return widen(desktop::windowsCommandLine(program, args));
}

HANDLE inheritable(const wchar_t* path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// Starts a program and lets go of it at once. With `io` set, its standard handles are those
// (inherited, so handle inheritance is on) and its window is hidden.
Result<void> start(const std::string& program, const std::vector<std::string>& args, DWORD flags,
                   const HANDLE* io = nullptr) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (io != nullptr) {
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = io[0];
    si.hStdOutput = io[1];
    si.hStdError = io[2];
  }
  std::wstring line = commandLine(program, args);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, io != nullptr, flags, nullptr, nullptr, &si, &pi)) {
    return fail(lastError().wrap("start " + program));
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

}  // namespace

std::string executableName(const std::string& base) { return base + ".exe"; }

Result<std::string> ownExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return fail(lastError().wrap("own executable"));
    if (n < path.size()) {
      path.resize(n);
      return narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

Result<void> startDetached(const std::string& program, const std::vector<std::string>& args,
                           const std::string& logPath) {
  Handle log(inheritable(widen(logPath).c_str(), FILE_APPEND_DATA, OPEN_ALWAYS));
  if (log.get() == nullptr) return fail(lastError().wrap("open " + logPath));
  Handle input(inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING));
  if (input.get() == nullptr) return fail(lastError().wrap("open NUL"));
  const HANDLE io[3] = {input.get(), log.get(), log.get()};
  return start(program, args, kBackgroundFlags, io);
}

Result<CapturedRun> runCaptured(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readRaw = nullptr, writeRaw = nullptr;
  if (!::CreatePipe(&readRaw, &writeRaw, &sa, 0)) return fail(lastError().wrap("pipe"));
  Handle readEnd(readRaw), writeEnd(writeRaw);
  ::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);  // only the child's end is inherited
  Handle input(inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING));
  if (input.get() == nullptr) return fail(lastError().wrap("open NUL"));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = input.get();
  si.hStdOutput = writeEnd.get();
  si.hStdError = writeEnd.get();
  std::wstring line = commandLine(program, args);
  std::wstring application = widen(program);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &si, &pi)) {
    return fail(lastError().wrap("start " + program));
  }
  ::CloseHandle(pi.hThread);
  Handle process(pi.hProcess);
  writeEnd.reset();  // the pipe ends when the child's copies close

  CapturedRun run;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(readEnd.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) run.output.append(buffer, n);
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return fail(lastError().wrap("wait for " + program));
  run.exitCode = static_cast<int>(code);
  return run;
}

Result<void> openURL(const std::string& url) {
  return start("rundll32.exe", {"url.dll,FileProtocolHandler", url}, 0);
}

Result<void> openFolder(const std::string& dir) { return start("explorer.exe", {dir}, 0); }

}  // namespace tavrin::platform
