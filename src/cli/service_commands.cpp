#include "cli/service_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/install_flags.hpp"
#include "cli/run.hpp"
#include "cli/systemd.hpp"
#include "core/durable.hpp"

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

}  // namespace

Result<void> installCommand(const std::string& word, const std::vector<std::string>& args) {
  InstallFlags flags = installFlags(word, args);
  if (flags.enableLAN) return failPlain("--enable-lan is only supported by Connector");
  if (auto ok = requireSystemd(); !ok) return ok;
  if (flags.prefix.empty() || flags.prefix[0] != '/') return failPlain("--prefix must be an absolute path");

  auto binary = runningBinary();
  if (!binary) return fail(binary.error());
  std::string releases = onDisk(flags.prefix) + "/releases";
  if (auto made = makeDirs(releases); !made) return made;
  ::chmod(onDisk(flags.prefix).c_str(), 0755);
  ::chmod(releases.c_str(), 0755);
  std::string name = releaseName(releases);
  std::string release = releases + "/" + name;
  if (auto made = makeDirs(release); !made) return made;
  ::chmod(release.c_str(), 0755);
  std::string installed = release + "/tavrin-relay";
  if (auto copied = atomicBytes(installed, *binary); !copied) return copied;
  if (::chmod(installed.c_str(), 0755) != 0) return fail(Error::system(errno).wrap("chmod " + installed));

  std::string current = onDisk(flags.prefix) + "/current";
  std::string before = linkTarget(current);
  if (auto switched = replaceSymlink(current, "releases/" + name); !switched) return switched;
  if (!before.empty()) {
    if (auto kept = replaceSymlink(onDisk(flags.prefix) + "/previous", before); !kept) return kept;
  }

  if (auto made = makeDirs(fs::path(unitPath()).parent_path().string()); !made) return made;
  if (auto unit = atomicBytes(unitPath(), unitText(flags.prefix + "/current/tavrin-relay")); !unit) return unit;
  ::chmod(unitPath().c_str(), 0644);
  for (const std::vector<std::string>& call : {std::vector<std::string>{"daemon-reload"},
                                               std::vector<std::string>{"enable", serviceUnitName},
                                               std::vector<std::string>{"restart", serviceUnitName}}) {
    if (auto done = systemctl(call); !done) return done;
  }
  std::cout << "Installed tavrin-relay " << programVersion() << " in " << flags.prefix << "/releases/" << name
            << "; " << serviceUnitName << " enabled and restarted.\n"
            << "State directory: /var/lib/tavrin-relay (read bootstrap-token there to sign in).\n";
  return {};
}

Result<void> rollbackCommand(const std::vector<std::string>& args) {
  InstallFlags flags = installFlags("rollback", args);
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
  if (auto restarted = systemctl({"restart", serviceUnitName}); !restarted) return restarted;
  std::cout << "Rolled back to " << flags.prefix << "/" << back << "; " << serviceUnitName << " restarted.\n";
  return {};
}

Result<void> uninstallCommand(const std::vector<std::string>& args) {
  InstallFlags flags = installFlags("uninstall", args);
  if (auto ok = requireSystemd(); !ok) return ok;
  if (serviceInstalled()) {
    if (auto stopped = systemctl({"disable", "--now", serviceUnitName}); !stopped) return stopped;
    if (::unlink(unitPath().c_str()) != 0 && errno != ENOENT) return fail(Error::system(errno).wrap("remove unit"));
  }
  if (auto reloaded = systemctl({"daemon-reload"}); !reloaded) return reloaded;
  std::cout << "Removed " << serviceUnitName << "; configuration in /var/lib/tavrin-relay and releases under "
            << flags.prefix << " were kept.\n";
  return {};
}

}  // namespace tavrin::cli
