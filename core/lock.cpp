#include "core/lock.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "core/platform/platform.hpp"

namespace tavrin {

Result<ReleaseAction> lockFile(const std::string& path, bool failAtOnce) {
  auto opened = platform::openFile(path, platform::FileOpen::readWriteCreate);
  if (!opened) return fail(opened.error().wrap("open " + path));
  int fd = *opened;
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto handed = platform::giveToDirectoryOwner(fd, dir.empty() ? "." : dir); !handed) {
    ::close(fd);
    return fail(handed.error());
  }
  if (auto locked = platform::lockFirstByte(fd, !failAtOnce); !locked) {
    ::close(fd);
    return fail(locked.error().wrap("lock " + path));
  }
  return ReleaseAction([fd] {
    platform::unlockFirstByte(fd);
    ::close(fd);
  });
}

Result<bool> lockHeld(const std::string& path) {
  auto opened = platform::openFile(path, platform::FileOpen::read);
  if (!opened) {
    if (opened.error().systemCode() == std::errc::no_such_file_or_directory) return false;
    return fail(opened.error().wrap("open " + path));
  }
  auto held = platform::firstByteLockedElsewhere(*opened);
  ::close(*opened);
  if (!held) return fail(held.error().wrap("lock " + path));
  return *held;
}

}  // namespace tavrin
