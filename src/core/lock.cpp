#include "core/lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/platform.hpp"

namespace tavrin {
namespace {

// Open-file-description locks belong to the open, not the process, so a second open in the same
// process is excluded just like another process.
int setByteLock(int fd, short type, bool wait) {
  struct flock range{};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  int rc;
  do {
    rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

Result<ReleaseAction> lockFile(const std::string& path, bool failAtOnce) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::system(errno).wrap("open " + path));
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto handed = platform::giveToDirectoryOwner(fd, dir.empty() ? "." : dir); !handed) {
    ::close(fd);
    return fail(handed.error());
  }
  if (setByteLock(fd, F_WRLCK, !failAtOnce) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::system(err).wrap("lock " + path));
  }
  return ReleaseAction([fd] {
    setByteLock(fd, F_UNLCK, false);
    ::close(fd);
  });
}

}  // namespace tavrin
