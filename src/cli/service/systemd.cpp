#include "cli/service/systemd.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace tavrin::cli {
namespace fs = std::filesystem;

std::string systemRoot() {
  const char* root = std::getenv("TAVRIN_SYSTEM_ROOT");
  std::string r = root == nullptr ? "" : root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

std::string unitPath(const Program& program) { return systemRoot() + "/etc/systemd/system/" + program.serviceUnit(); }

std::string serviceStateDir(const Program& program) { return systemRoot() + program.stateDir(); }

bool serviceInstalled(const Program& program) {
  std::error_code ec;
  for (const std::string& folder : {std::string("/etc/systemd/system/"), std::string("/lib/systemd/system/"),
                                    std::string("/usr/lib/systemd/system/")}) {
    if (fs::is_regular_file(systemRoot() + folder + program.serviceUnit(), ec)) return true;
  }
  return false;
}

namespace {

// The first executable `name` on PATH.
std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path == nullptr ? "/usr/sbin:/usr/bin:/sbin:/bin" : path;
  std::size_t from = 0;
  while (from <= dirs.size()) {
    std::size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    std::string candidate = dirs.substr(from, to - from) + "/" + name;
    if (to > from && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = to + 1;
  }
  return "";
}

}  // namespace

Result<void> systemctl(const std::vector<std::string>& args) {
  std::string program = findOnPath("systemctl");
  if (program.empty()) return failPlain("systemctl: not found");
  // Made before the fork: the child of a process with threads may only make async-signal-safe
  // calls until its exec, and an allocation is none.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return fail(Error::system(errno).wrap("systemctl"));
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::system(errno).wrap("systemctl"));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : "killed";
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    return failPlain("systemctl " + joined + ": " + how);
  }
  return {};
}

bool systemdRunning() {
  std::error_code ec;
  return fs::is_directory(systemRoot() + "/run/systemd/system", ec);
}

Result<void> requireSystemd() {
  if (::geteuid() != 0 || !systemdRunning() || findOnPath("systemctl").empty()) {
    return failPlain("requires Linux, systemd and root");
  }
  return {};
}

std::string unitText(const Program& program, const std::string& binary) {
  const std::string name(program.name);
  return "[Unit]\n"
         "Description=Tavrin " + std::string(program.displayWord) + " (" + std::string(program.serviceRole) + ")\n" +
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" + binary + " serve --config-dir " + program.stateDir() + "\n" +
         "Restart=on-failure\n"
         "RestartSec=2\n"
         "# A throw-away system account owns the state directory; it may bind ports below 1024 and\n"
         "# nothing else.\n"
         "DynamicUser=yes\n"
         "StateDirectory=" + name + "\n" +
         "StateDirectoryMode=0700\n"
         "UMask=0077\n"
         "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
         "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
         "NoNewPrivileges=yes\n"
         "ProtectSystem=strict\n"
         "ProtectHome=yes\n"
         "PrivateTmp=yes\n"
         "PrivateDevices=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\n"
         "LimitNOFILE=65536\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

}  // namespace tavrin::cli
