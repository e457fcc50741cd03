#include "core/read_file.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/platform.hpp"

namespace tavrin {

Result<std::string> readFileBytes(const std::string& path) {
  auto opened = platform::openFile(path, platform::FileOpen::read);
  if (!opened) return fail(opened.error());
  int fd = *opened;
  std::string bytes;
  char chunk[16384];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return fail(Error::system(saved));
    }
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

}  // namespace tavrin
