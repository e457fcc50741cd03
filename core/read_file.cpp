#include "core/read_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/release.hpp"
#include "platform/platform.hpp"

namespace tavrin {

Result<std::string> readFileBytes(const std::string& path, Links links) {
  auto opened = platform::openFile(path, links == Links::refuse ? platform::FileOpen::readNoLink : platform::FileOpen::read);
  if (!opened) return fail(opened.error());
  const int fd = *opened;
  ReleaseAction closeFile([fd] { ::close(fd); });
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(Error::system(errno));
  if (S_ISDIR(st.st_mode)) return fail(Error::system(EISDIR));
  if (!S_ISREG(st.st_mode)) return failPlain("not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > maxFileBytes) return fail(Error::system(EFBIG));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[16384];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::system(errno));
    }
    // The size was checked when the file was opened; this holds when it grows while being read.
    if (bytes.size() + static_cast<std::size_t>(got) > maxFileBytes) return fail(Error::system(EFBIG));
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

}  // namespace tavrin
