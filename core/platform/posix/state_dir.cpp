#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/platform.hpp"

namespace tavrin::platform {

// On POSIX the directory is private when its owner is the current user and its mode is 0700.
// Root may also manage a directory that belongs to a service account.
Result<void> protectStateDir(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return fail(Error::system(errno).wrap("stat " + dir));
  if (st.st_uid != ::geteuid() && ::geteuid() != 0) {
    return failPlain("state directory " + dir + " is not owned by the current user");
  }
  if (::chmod(dir.c_str(), 0700) != 0) return fail(Error::system(errno).wrap("chmod " + dir));
  return {};
}


Result<void> giveToDirectoryOwner(int fd, const std::string& dir) {
  if (::geteuid() != 0) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return fail(Error::system(errno).wrap("stat " + dir));
  if (st.st_uid == 0) return {};
  if (::fchown(fd, st.st_uid, st.st_gid) != 0) return fail(Error::system(errno).wrap("chown in " + dir));
  return {};
}

}  // namespace tavrin::platform
