// Windows form of the test processes: CreateProcess with pipes, a job object so a child ends with
// the test, TerminateProcess where POSIX sends signals.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>

#include "core/platform/windows/win32.hpp"
#include "desktop/command_text.hpp"
#include "support/process.hpp"

namespace tavrin::test {
namespace {

using platform::win32::widen;

// Every child goes into one job that is killed when this process ends, however it ends.
HANDLE childJob() {
  // Made on first use and held until this process ends; the system then closes the handle, and
  // closing the last handle kills the job's members. It is created without security attributes and
  // so is not inherited: a child holding a copy would keep the job alive.
  static HANDLE job = [] {
    HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return created;
  }();
  return job;
}

// This process's environment with `env` on top (an empty value removes the variable), as the
// sorted block CreateProcessW takes.
std::wstring environmentBlock(const std::map<std::string, std::string>& env) {
  // Names compare without regard to case, as Windows treats them. An `env` entry PATH therefore
  // replaces an inherited Path, keeping the spelling already in the map, instead of adding a
  // second variable.
  std::map<std::wstring, std::wstring, decltype([](const std::wstring& a, const std::wstring& b) {
             return ::_wcsicmp(a.c_str(), b.c_str()) < 0;
           })>
      vars;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    std::wstring text(entry);
    // The search starts at 1 because Windows keeps entries whose name itself begins with an equals
    // sign. For "=C:=C:\work" it finds index 3, giving the name "=C:" and the value "C:\work".
    std::size_t eq = text.find(L'=', 1);
    if (eq != std::wstring::npos) vars[text.substr(0, eq)] = text.substr(eq + 1);
  }
  ::FreeEnvironmentStringsW(block);
  for (const auto& [key, value] : env) {
    if (value.empty()) {
      vars.erase(widen(key));
    } else {
      vars[widen(key)] = widen(value);
    }
  }
  std::wstring out;
  // Each entry ends with a null character, and one more after the last closes the block.
  for (const auto& [key, value] : vars) out += key + L"=" + value + L'\0';
  out += L'\0';
  return out;
}

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

// A pipe whose one end (the child's) is inherited.
Pipe makePipe(bool childReads) {
  // Both ends are created inheritable, then the parent's end has that taken away. A child that
  // inherited the writing end of its own standard input would never see that input end.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Pipe pipe;
  if (!::CreatePipe(&pipe.read, &pipe.write, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
  ::SetHandleInformation(childReads ? pipe.write : pipe.read, HANDLE_FLAG_INHERIT, 0);
  return pipe;
}

// Takes over the handle and closes it when the last writing end is gone or a read fails. `into`
// must outlive the thread and may not be read before the join.
std::thread drain(HANDLE from, std::string& into) {
  return std::thread([from, &into] {
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0) into.append(buffer, got);
    ::CloseHandle(from);
  });
}

// The child is created suspended, put into the job and only then resumed, so it cannot start
// children of its own while still outside it. A null `environment` passes on this process's own.
// The caller owns the returned hProcess and must close it; the thread handle is already closed.
// `argv` must hold at least the program path.
PROCESS_INFORMATION start(const std::vector<std::string>& argv, const std::wstring* environment, HANDLE in, HANDLE out,
                          HANDLE err) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION started{};
  // Kept in a variable because CreateProcessW needs a command line buffer it may write to.
  std::wstring line = widen(desktop::windowsCommandLine(argv[0], {argv.begin() + 1, argv.end()}));
  // Under wine a start can fail now and then while the machine is busy (seen once in a run of
  // hundreds); a few tries keep that from failing a test that is about something else.
  bool ok = false;
  DWORD error = 0;
  for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
    if (attempt > 0) ::Sleep(200);
    ok = ::CreateProcessW(widen(argv[0]).c_str(), line.data(), nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                          environment != nullptr ? const_cast<wchar_t*>(environment->c_str()) : nullptr, nullptr,
                          &startup, &started);
    // Read straight away, before the next attempt's calls can replace the thread's last error.
    if (!ok) error = ::GetLastError();
  }
  if (!ok) {
    throw std::runtime_error("cannot start " + argv[0] + " (error " + std::to_string(error) + ")");
  }
  ::AssignProcessToJobObject(childJob(), started.hProcess);
  ::ResumeThread(started.hThread);
  ::CloseHandle(started.hThread);
  return started;
}

}  // namespace

std::string builtProgram(const std::string& relativePath) {
  return std::string(TAVRIN_BINARY_DIR) + "/" + relativePath + ".exe";
}

// The child's pipe ends are closed here right after the start, since a reader thread sees the end
// of its stream only when no writing end is left open. Two threads drain output and errors side by
// side, so a child filling one pipe is not stuck while the other is being read.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         int timeoutSeconds, const std::string& input) {
  Pipe in = makePipe(true);
  Pipe out = makePipe(false);
  Pipe err = makePipe(false);
  std::wstring environment = environmentBlock(env);
  PROCESS_INFORMATION started = start(argv, &environment, in.read, out.write, err.write);
  ::CloseHandle(in.read);
  ::CloseHandle(out.write);
  ::CloseHandle(err.write);

  ProcessResult result;
  // The readers start before the input is written: a child that prints while it reads could
  // otherwise fill its output pipe and stop taking input.
  std::thread outReader = drain(out.read, result.out);
  std::thread errReader = drain(err.read, result.err);
  DWORD written = 0;
  if (!input.empty()) ::WriteFile(in.write, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  ::CloseHandle(in.write);

  // The limit counts from here, after the input has been handed over; 60 seconds become 60000 ms.
  bool killed = ::WaitForSingleObject(started.hProcess, static_cast<DWORD>(timeoutSeconds) * 1000) != WAIT_OBJECT_0;
  if (killed) ::TerminateProcess(started.hProcess, 1);
  // Both threads append to `result`, so they must be finished before it is returned.
  outReader.join();
  errReader.join();
  DWORD code = 0;
  // After a timeout exitCode keeps its -1. Codes above the int range turn negative: 0xC0000005, an
  // access violation, reads as -1073741819.
  if (!killed && ::GetExitCodeProcess(started.hProcess, &code)) result.exitCode = static_cast<int>(code);
  ::CloseHandle(started.hProcess);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& logPath) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // CREATE_ALWAYS empties a log left from an earlier run, and the sharing flags let the test open
  // the log while the program still writes to it.
  HANDLE log = ::CreateFileW(widen(logPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + logPath);
  HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING, 0, nullptr);
  // Output and errors share one handle and so one file position, which lets them follow each other
  // in the log instead of overwriting.
  PROCESS_INFORMATION started = start(argv, nullptr, null, log, log);
  ::CloseHandle(null);
  ::CloseHandle(log);
  pid_ = static_cast<pid_t>(started.dwProcessId);
  // The open handle keeps the exit code readable after the program has ended, so it outlives pid_
  // and is closed only in the destructor.
  process_ = started.hProcess;
}

BackgroundProcess::~BackgroundProcess() {
  // Must come before the handle is closed, because stop() waits on it.
  stop();
  if (process_ != nullptr) ::CloseHandle(process_);
}

bool BackgroundProcess::running() {
  if (pid_ <= 0) return false;
  // A wait of 0 ms only asks. Once the program has ended, its code is stored and pid_ becomes -1,
  // so later calls return at the first line.
  if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) return true;
  DWORD code = 0;
  if (::GetExitCodeProcess(process_, &code)) exitCode_ = static_cast<int>(code);
  pid_ = -1;
  return false;
}

bool BackgroundProcess::waitForExit(int timeoutMs) {
  // The wait's own result is not used: running() decides, and it also records the exit code.
  if (pid_ > 0) ::WaitForSingleObject(process_, static_cast<DWORD>(timeoutMs));
  return !running();
}

// Windows has no polite signal for a console-less child: it is terminated and waited for.
void BackgroundProcess::stop() {
  // A program that had already ended gets its real exit code recorded by this call. One terminated
  // below keeps -1, since the 1 given to TerminateProcess is never read back.
  if (!running()) return;
  ::TerminateProcess(process_, 1);
  ::WaitForSingleObject(process_, 5000);
  pid_ = -1;
}

}  // namespace tavrin::test
