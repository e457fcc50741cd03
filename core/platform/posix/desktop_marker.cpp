#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/platform/platform.hpp"

namespace tavrin::platform {

// The marker is a file held open in the user's runtime directory (XDG_RUNTIME_DIR, else a
// per-user folder under /tmp). Opening it again while another instance holds it is fine.
Result<ReleaseAction> desktopInstallMarker() {
  std::string dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    dir = runtime;
  } else {
    dir = "/tmp/tavrin-relay-" + std::to_string(::geteuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::system(errno).wrap("mkdir " + dir));
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return fail(Error::system(errno).wrap("stat " + dir));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return failPlain(dir + " is not a private folder of this user");
  }
  std::string path = dir + "/TavrinRelay.marker";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::system(errno).wrap("open " + path));
  return ReleaseAction([fd] { ::close(fd); });
}

}  // namespace tavrin::platform
