// Runs a program of ours to its end and collects what it printed, with a time limit; or keeps a
// program (ours or a peer) running in the background until it is no longer needed.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace tavrin::test {

struct ProcessResult {
  int exitCode = -1;  // -1 when it was killed by a signal or the time limit
  std::string out;
  std::string err;
};

// argv[0] is the program path; `env` entries are set on top of this process's environment
// (an empty value unsets the variable).
ProcessResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                         int timeoutSeconds = 60, const std::string& input = "");

// A program started in the background with its standard output and error in `logPath`. It is
// ended by its pid when stop() or the destructor runs: SIGTERM, then SIGKILL if it lingers; and it
// gets SIGTERM when the thread that started it ends, so a killed test leaves nothing running.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& logPath);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Whether it still runs (a program that ended is reaped here).
  bool running();
  void stop();
  // Waits up to `timeoutMs` for it to end by itself: whether it did.
  bool waitForExit(int timeoutMs);
  // How it ended: its exit code, or -1 when a signal ended it or it has not ended (yet).
  int exitCode() const { return exitCode_; }

 private:
  pid_t pid_ = -1;
  int exitCode_ = -1;
#ifdef _WIN32
  void* process_ = nullptr;  // its handle, held so that how it ended can still be read
#endif
};

// The path of a program built by this project, e.g. "cmd/tavrin-relay/tavrin-relay".
std::string builtProgram(const std::string& relativePath);

}  // namespace tavrin::test
