#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.hpp"

namespace tavrin::platform {

// On POSIX the directory is private when the current user owns it and its mode is 0700.
Result<void> protectStateDir(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return fail(Error::system(errno).wrap("stat " + dir));
  if (st.st_uid != ::geteuid()) return failPlain("state directory " + dir + " is not owned by the current user");
  if (::chmod(dir.c_str(), 0700) != 0) return fail(Error::system(errno).wrap("chmod " + dir));
  return {};
}

}  // namespace tavrin::platform
