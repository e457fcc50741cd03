#include "core/lock.hpp"

#include <unistd.h>

#include <filesystem>

#include "platform/platform.hpp"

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

}  // namespace tavrin
