/*
 * Opens a file through the platform layer, checks on the open descriptor that it is regular, and
 * reads it in chunks. Both public functions share that path: one collects the chunks into a string
 * under a size cap, the other hands them to the caller's function. ReleaseAction objects close the
 * descriptor on success and failure alike.
 */
#include "core/read_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/platform/platform.hpp"
#include "core/release.hpp"

namespace tavrin {
namespace {

// Opens a regular file for reading and gives its descriptor and size, with the refusals that
// read_file.hpp describes (all but the size cap).
struct OpenedFile {
  int fd;
  std::uintmax_t size;
};

Result<OpenedFile> openRegular(const std::string& path, Links links) {
  auto opened = platform::openFile(path, links == Links::refuse ? platform::FileOpen::readNoLink : platform::FileOpen::read);
  if (!opened) return fail(opened.error());
  const int fd = *opened;
  // Armed until the dismiss below, so each refusal closes the descriptor; after that the caller
  // must close it.
  ReleaseAction closeOnRefusal([fd] { ::close(fd); });
  struct stat st{};
  // Asking the descriptor, not the path, ties the answer to the file that will be read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(Error::system(errno));
  if (S_ISDIR(st.st_mode)) return fail(Error::system(EISDIR));
  if (!S_ISREG(st.st_mode)) return failPlain("not a regular file");
  closeOnRefusal.dismiss();
  return OpenedFile{fd, static_cast<std::uintmax_t>(st.st_size)};
}

Result<void> readPieces(int fd, const std::function<Result<void>(std::string_view)>& piece) {
  char chunk[16384];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::system(errno));
    }
    // The view points into chunk, which the next read overwrites, so piece must copy what it
    // keeps.
    if (auto taken = piece(std::string_view(chunk, static_cast<std::size_t>(got))); !taken) return taken;
  }
}

}  // namespace

Result<std::string> readFileBytes(const std::string& path, Links links) {
  auto opened = openRegular(path, links);
  if (!opened) return fail(opened.error());
  ReleaseAction closeFile([fd = opened->fd] { ::close(fd); });
  // Refuses before reserving memory; a file of exactly 16777216 bytes still passes.
  if (opened->size > maxFileBytes) return fail(Error::system(EFBIG));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(opened->size));
  auto read = readPieces(opened->fd, [&bytes](std::string_view piece) -> Result<void> {
    // The size was checked when the file was opened; this holds when it grows while being read.
    if (bytes.size() + piece.size() > maxFileBytes) return fail(Error::system(EFBIG));
    bytes.append(piece);
    return {};
  });
  if (!read) return fail(read.error());
  return bytes;
}

Result<void> readFilePieces(const std::string& path, const std::function<Result<void>(std::string_view)>& piece,
                            Links links) {
  auto opened = openRegular(path, links);
  if (!opened) return fail(opened.error());
  ReleaseAction closeFile([fd = opened->fd] { ::close(fd); });
  return readPieces(opened->fd, piece);
}

}  // namespace tavrin
