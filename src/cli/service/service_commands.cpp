#include "cli/service/service_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/service/install_flags.hpp"
#include "cli/run.hpp"
#include "cli/service/systemd.hpp"
#include "core/durable.hpp"
#include "engine_plan/open_store.hpp"

namespace tavrin::cli {
namespace fs = std::filesystem;
namespace {

// Where a prefix lives on this machine (under the staging root, if any).
std::string onDisk(const std::string& path) { return systemRoot() + path; }

std::string linkTarget(const std::string& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  return ec ? "" : target.string();
}

// Points `link` at `target` in one rename, so the link is never missing.
Result<void> replaceSymlink(const std::string& link, const std::string& target) {
  std::string temp = link + ".new";
  ::unlink(temp.c_str());
  if (::symlink(target.c_str(), temp.c_str()) != 0) return fail(Error::system(errno).wrap("symlink " + link));
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(Error::system(err).wrap("rename " + link));
  }
  return {};
}

Result<std::string> runningBinary() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  if (!in) return failPlain("cannot read the running program");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string releaseName(const std::string& releases) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string base = programVersion() + "-" + stamp;
  std::string name = base;
  std::error_code ec;
  for (int n = 2; fs::exists(releases + "/" + name, ec); ++n) name = base + "-" + std::to_string(n);
  return name;
}

// A connector whose manager listens on loopback only is switched to LAN access as a new saved
// revision, which the restart that follows starts. A service that never ran has no state directory
// yet, and its first start makes the blank document, which listens on the LAN already.
Result<void> enableLANForService(const Program& program) {
  const std::string dir = serviceStateDir(program);
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};
  auto store = NewStore(dir, program.role);
  if (!store) return fail(store.error());
  auto document = (*store)->recovery().enableLAN();
  if (!document) return fail(document.error());
  return {};
}

}  // namespace

Result<void> installCommand(const Program& program, const std::string& word, const std::vector<std::string>& args) {
  InstallFlags flags = installFlags(program, word, args);
  if (auto allowed = enableLANAllowed(program, flags); !allowed) return allowed;
  if (auto ok = requireSystemd(); !ok) return ok;
  if (flags.prefix.empty() || flags.prefix[0] != '/') return failPlain("--prefix must be an absolute path");
  if (flags.enableLAN) {
    if (auto lan = enableLANForService(program); !lan) return lan;
  }

  auto binary = runningBinary();
  if (!binary) return fail(binary.error());
  std::string releases = onDisk(flags.prefix) + "/releases";
  if (auto made = makeDirs(releases); !made) return made;
  ::chmod(onDisk(flags.prefix).c_str(), 0755);
  ::chmod(releases.c_str(), 0755);
  std::string releaseFolder = releaseName(releases);
  std::string release = releases + "/" + releaseFolder;
  if (auto made = makeDirs(release); !made) return made;
  ::chmod(release.c_str(), 0755);
  const std::string name(program.name);
  std::string installed = release + "/" + name;
  if (auto copied = atomicBytes(installed, *binary); !copied) return copied;
  if (::chmod(installed.c_str(), 0755) != 0) return fail(Error::system(errno).wrap("chmod " + installed));

  std::string current = onDisk(flags.prefix) + "/current";
  std::string before = linkTarget(current);
  if (auto switched = replaceSymlink(current, "releases/" + releaseFolder); !switched) return switched;
  if (!before.empty()) {
    if (auto kept = replaceSymlink(onDisk(flags.prefix) + "/previous", before); !kept) return kept;
  }

  const std::string unitFile = unitPath(program);
  const std::string unit = program.serviceUnit();
  if (auto made = makeDirs(fs::path(unitFile).parent_path().string()); !made) return made;
  if (auto written = atomicBytes(unitFile, unitText(program, flags.prefix + "/current/" + name)); !written) {
    return written;
  }
  ::chmod(unitFile.c_str(), 0644);
  for (const std::vector<std::string>& call : {std::vector<std::string>{"daemon-reload"},
                                               std::vector<std::string>{"enable", unit},
                                               std::vector<std::string>{"restart", unit}}) {
    if (auto done = systemctl(call); !done) return done;
  }
  std::cout << "Installed " << name << " " << programVersion() << " in " << flags.prefix << "/releases/"
            << releaseFolder << "; " << unit << " enabled and restarted.\n"
            << "State directory: " << program.stateDir() << " (read bootstrap-token there to sign in).\n";
  return {};
}

Result<void> rollbackCommand(const Program& program, const std::vector<std::string>& args) {
  InstallFlags flags = installFlags(program, "rollback", args);
  if (auto ok = requireSystemd(); !ok) return ok;
  std::string current = onDisk(flags.prefix) + "/current";
  std::string previous = onDisk(flags.prefix) + "/previous";
  std::string back = linkTarget(previous);
  if (back.empty()) return failPlain("no previous release under " + flags.prefix + " to roll back to");
  std::string now = linkTarget(current);
  if (auto switched = replaceSymlink(current, back); !switched) return switched;
  if (!now.empty()) {
    if (auto kept = replaceSymlink(previous, now); !kept) return kept;
  }
  if (auto restarted = systemctl({"restart", program.serviceUnit()}); !restarted) return restarted;
  std::cout << "Rolled back to " << flags.prefix << "/" << back << "; " << program.serviceUnit() << " restarted.\n";
  return {};
}

// Only the unit install wrote is removed: a unit the Debian package ships stays the package's.
Result<void> uninstallCommand(const Program& program, const std::vector<std::string>& args) {
  InstallFlags flags = installFlags(program, "uninstall", args);
  if (auto ok = requireSystemd(); !ok) return ok;
  const std::string unitFile = unitPath(program);
  std::error_code ec;
  if (fs::is_regular_file(unitFile, ec)) {
    if (auto stopped = systemctl({"disable", "--now", program.serviceUnit()}); !stopped) return stopped;
    if (::unlink(unitFile.c_str()) != 0 && errno != ENOENT) return fail(Error::system(errno).wrap("remove unit"));
  }
  if (auto reloaded = systemctl({"daemon-reload"}); !reloaded) return reloaded;
  std::cout << "Removed " << program.serviceUnit() << "; configuration in " << program.stateDir()
            << " and releases under " << flags.prefix << " were kept.\n";
  return {};
}

}  // namespace tavrin::cli
