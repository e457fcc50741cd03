#include "core/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/log.hpp"
#include "core/release.hpp"
#include "core/tokens.hpp"
#include "platform/platform.hpp"

namespace tavrin {
namespace fs = std::filesystem;

Result<void> makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::string partial;
  for (const auto& piece : fs::path(dir)) {
    partial = (fs::path(partial) / piece).string();
    if (piece == "/" || piece.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::system(errno).wrap("mkdir " + partial));
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return fail(Error::system(errno).wrap("mkdir " + dir));
  if (!S_ISDIR(st.st_mode)) return fail(Error::system(ENOTDIR).wrap("mkdir " + dir));
  return {};
}

namespace {

Result<void> syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::system(errno).wrap("open " + dir));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(Error::system(err).wrap("sync " + dir));
  return {};
}

Result<void> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::system(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The folder a file is written in ("." for a bare name).
std::string folderOf(const std::string& path) {
  fs::path file(path);
  return file.has_parent_path() ? file.parent_path().string() : ".";
}

// Gives a freshly opened file to the folder's owner, makes it private, writes all bytes and flushes
// them to stable storage. The mode is set on the open file, so it lands on the file that is written
// whatever happens to its name meanwhile, and exactly 0600 whatever the process's umask. The file
// is closed on every way out; a close error counts only when all else went well.
Result<void> fillAndClose(int fd, const std::string& dir, const std::string& name, std::string_view bytes) {
  if (auto handed = platform::giveToDirectoryOwner(fd, dir); !handed) {
    ::close(fd);
    return handed;
  }
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::system(err).wrap("chmod " + name));
  }
  auto written = writeAll(fd, bytes);
  if (written && ::fsync(fd) != 0) written = fail(Error::system(errno));
  int closeErr = ::close(fd) == 0 ? 0 : errno;
  if (!written) return fail(written.error().wrap("write " + name));
  if (closeErr != 0) return fail(Error::system(closeErr).wrap("close " + name));
  return {};
}

}  // namespace

Result<void> atomicBytes(const std::string& path, std::string_view bytes) {
  fs::path target(path);
  std::string dir = folderOf(path);
  if (auto made = makeDirs(dir); !made) return made;

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // Built by appending: g++ 12 warns falsely about "literal" + std::string here.
    std::string name = ".";
    name += target.filename().string();
    name += '-';
    name += std::to_string(randomUint64() % 1000000000);
    temp = (fs::path(dir) / name).string();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(Error::system(errno).wrap("create temporary file"));
  }
  if (fd < 0) return fail(Error::system(EEXIST).wrap("create temporary file"));
  ReleaseAction removeTemp([&temp] { ::unlink(temp.c_str()); });
  if (auto filled = fillAndClose(fd, dir, temp, bytes); !filled) return filled;
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(Error::system(errno).wrap("rename " + temp));
  // Nothing is left under the temporary name once it is renamed.
  removeTemp.dismiss();
  // The new file is in place now, and readers see it: a failed flush of the folder is no failed
  // write. It is tried once more; if that fails too the write stands and the log says that it may
  // not survive a power cut.
  auto synced = syncDirectory(dir);
  if (!synced) synced = syncDirectory(dir);
  if (!synced) logLine("wrote " + path + " but could not flush its folder to stable storage: " + synced.error().text());
  return {};
}

Result<void> writeSynced(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::system(errno).wrap("open " + path));
  return fillAndClose(fd, folderOf(path), path, bytes);
}

Result<void> atomicWrite(const std::string& path, const json::Value& value) {
  auto bytes = encodeJSON(value);
  if (!bytes) return fail(bytes.error());
  return atomicBytes(path, *bytes);
}

}  // namespace tavrin
