// Starting programs for desktop mode: the detached background child, the browser and file
// manager through xdg-open, and the launcher's run of the main program with its output captured.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/platform.hpp"

extern char** environ;

namespace tavrin::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The program a bare name means: the first executable file of that name along PATH.
Result<std::string> findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return fail(Error::system(ENOENT).wrap(name));
}

// Double fork: the first child leaves our session and ends at once, so the program is adopted by
// the system, runs without a controlling terminal, and never becomes a zombie of ours. Only
// async-signal-safe calls run between fork and exec; a failed exec reports its errno through a
// pipe that a successful exec closes.
Result<void> spawnDetached(const std::vector<std::string>& argv, int outFd) {
  auto program = findProgram(argv.at(0));
  if (!program) return fail(program.error());
  std::vector<char*> args;
  args.push_back(program->data());
  for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<char*>(argv[i].c_str()));
  args.push_back(nullptr);

  Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.get() < 0) return fail(Error::system(errno).wrap("open /dev/null"));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(Error::system(errno).wrap("pipe"));
  Fd reportRead(report[0]);
  Fd reportWrite(report[1]);

  pid_t first = ::fork();
  if (first < 0) return fail(Error::system(errno).wrap("fork"));
  if (first == 0) {
    ::setsid();
    pid_t second = ::fork();
    if (second < 0) {
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
    }
    if (second != 0) ::_exit(0);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(devNull.get(), 0);
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
    ::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC);
    ::execv(args[0], args.data());
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  reportWrite.reset();
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(reportRead.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErr)) return fail(Error::system(childErr).wrap("start " + *program));
  return {};
}

Result<void> openWithDesktop(const std::string& target) {
  Fd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (devNull.get() < 0) return fail(Error::system(errno).wrap("open /dev/null"));
  return spawnDetached({"xdg-open", target}, devNull.get());
}

}  // namespace

std::string executableName(const std::string& base) { return base; }

Result<std::string> ownExecutable() {
  std::string path(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return fail(Error::system(errno).wrap("readlink /proc/self/exe"));
  path.resize(static_cast<std::size_t>(n));
  return path;
}

Result<void> startDetached(const std::string& program, const std::vector<std::string>& args,
                           const std::string& logPath) {
  Fd log(::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (log.get() < 0) return fail(Error::system(errno).wrap("open " + logPath));
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawnDetached(argv, log.get());
}

Result<CapturedRun> runCaptured(const std::string& program, const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(Error::system(errno).wrap("pipe"));
  Fd readEnd(out[0]);
  Fd writeEnd(out[1]);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(Error::system(rc).wrap("start " + program));
  writeEnd.reset();

  CapturedRun run;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::system(errno).wrap("wait for " + program));
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

Result<void> openURL(const std::string& url) { return openWithDesktop(url); }

Result<void> openFolder(const std::string& dir) { return openWithDesktop(dir); }

}  // namespace tavrin::platform
