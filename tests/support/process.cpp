/*
 * Starts child programs with fork and exec, either waiting for their end while collecting their
 * output, or leaving them running behind an object that owns the pid. Both routes build the
 * argument array before the fork, so the child has only descriptor calls and the exec left to do.
 * For a background program, pid_ is the shared state: it is positive while the child has not been
 * reaped and -1 afterwards. stop() and waitForExit() both learn of an end through running(), which
 * is where the exit code is recorded.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace tavrin::test {

namespace {

// An exec's argument or environment array over `texts`, which must outlive it.
std::vector<char*> argumentsOf(const std::vector<std::string>& texts) {
  // The pointers lead into the strings' own buffers, so changing or growing `texts` afterwards
  // would leave them dangling. The null at the end is how exec finds the array's length.
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string builtProgram(const std::string& relativePath) { return std::string(TAVRIN_BINARY_DIR) + "/" + relativePath; }

ProcessResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         int timeoutSeconds, const std::string& input) {
  int outPipe[2], errPipe[2], inPipe[2];
  // Close-on-exec drops all six original descriptors in the child, while the copies dup2 makes on
  // 0, 1 and 2 stay open. Without it the child would hold a writing end of its own standard input
  // and never see it end.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(inPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Everything the child needs is made before the fork: a test process runs threads, and one of
  // them may hold the allocator's lock at the fork, which the child would then wait on for ever.
  const std::vector<char*> args = argumentsOf(argv);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Names that `env` mentions are left out here and added below only when they have a value.
    // With {"A", ""} the inherited A is skipped and nothing replaces it, which unsets it.
    if (!env.contains(std::string(text.substr(0, text.find('='))))) environment.emplace_back(text);
  }
  for (const auto& [key, value] : env) {
    if (!value.empty()) environment.push_back(key + "=" + value);
  }
  const std::vector<char*> envp = argumentsOf(environment);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // If the exec fails, _exit ends the child without running the test's exit handlers or flushing
  // its copied stdio buffers; the caller sees exit code 127.
  if (pid == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(inPipe[0]);
  if (!input.empty()) {
    ssize_t ignored = ::write(inPipe[1], input.data(), input.size());
    (void)ignored;
  }
  ::close(inPipe[1]);

  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    // Worked out anew each round, so a child that keeps printing cannot stretch the limit. Less
    // than a millisecond left counts as 0 and ends the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // poll passes over an entry whose descriptor is -1, which is how a finished stream drops
      // out. A hang-up also sets revents, so the read below meets the end of file and closes the
      // stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  // Only a timeout leaves descriptors open here.
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!killed && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& logPath) {
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) throw std::runtime_error("cannot open " + logPath);
  const std::vector<char*> args = argumentsOf(argv);  // before the fork: see runProcess
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // It goes when we go, also when we are killed before we can stop it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Reads from standard input meet end of file at once instead of taking the test's own input.
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(log);
}

BackgroundProcess::~BackgroundProcess() { stop(); }

// waitpid gives 0 while the child runs, and its pid exactly once when it has ended. After that
// pid_ must be -1, because the system may give the number to another process that stop() would
// then signal.
bool BackgroundProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
  if (reaped == 0) return true;
  if (reaped == pid_ && WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
  pid_ = -1;
  return false;
}

// Checks every 20 ms; a timeout of 0 checks once without sleeping.
bool BackgroundProcess::waitForExit(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A child that exits by itself on SIGTERM still gets its exit code recorded, through
// waitForExit(); after SIGKILL exitCode_ stays -1.
void BackgroundProcess::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  // Up to 5 s for an orderly end, then no more waiting.
  if (waitForExit(5000)) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace tavrin::test
