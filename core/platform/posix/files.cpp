/*
 * Wraps system calls for files, locks, paths and per-user folders, turning errno into Result
 * errors where a caller needs the reason. Descriptors are plain ints that the caller must close.
 * For a durable replacement, a caller fills a new file, then calls syncFile, replaceFile and
 * syncDirectory in that order. The lock functions all work on byte 0 of an open file.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/platform/platform.hpp"

namespace tavrin::platform {

Result<int> openFile(const std::string& path, FileOpen how) {
  int flags = O_CLOEXEC;
  switch (how) {
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting; reads of regular files
    // are unaffected.
    case FileOpen::read: flags |= O_RDONLY | O_NONBLOCK; break;
    case FileOpen::readNoLink: flags |= O_RDONLY | O_NONBLOCK | O_NOFOLLOW; break;
    case FileOpen::readWriteCreate: flags |= O_RDWR | O_CREAT; break;
    case FileOpen::createNew: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
    case FileOpen::truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
  }
  // The mode counts only when the call creates the file; an existing one keeps its own, which
  // makeFilePrivate can tighten.
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return fail(Error::system(errno));
  return fd;
}

Result<void> makeFilePrivate(int fd) {
  if (::fchmod(fd, 0600) != 0) return fail(Error::system(errno));
  return {};
}

Result<void> makeDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(Error::system(errno));
  return {};
}

Result<void> syncFile(int fd) {
  if (::fsync(fd) != 0) return fail(Error::system(errno));
  return {};
}

// The rename is durable only once the folder itself is flushed.
Result<void> syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::system(errno).wrap("open " + dir));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(Error::system(err).wrap("sync " + dir));
  return {};
}

Result<void> replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::system(errno));
  return {};
}

namespace {

// Open-file-description locks belong to the open, not the process.
int setByteLock(int fd, short type, bool wait) {
  // Zeroing also sets l_pid to 0, which the F_OFD commands require.
  struct flock range{};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  int rc;
  do {
    // A signal can interrupt the waiting form, so it is tried again; without waiting, a conflict
    // returns -1 at once.
    rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

Result<void> lockFirstByte(int fd, bool wait) {
  if (setByteLock(fd, F_WRLCK, wait) != 0) return fail(Error::system(errno));
  return {};
}

void unlockFirstByte(int fd) { setByteLock(fd, F_UNLCK, false); }

// The system names a lock that would conflict with one this open asked for; none leaves F_UNLCK.
Result<bool> firstByteLockedElsewhere(int fd) {
  struct flock range{};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &range) != 0) return fail(Error::system(errno));
  return range.l_type != F_UNLCK;
}

FileKind fileKindOf(const std::string& path) {
  struct stat st{};
  // Any lstat failure counts as missing, not only ENOENT. A dangling link is still a link, as
  // lstat does not follow it.
  if (::lstat(path.c_str(), &st) != 0) return FileKind::missing;
  if (S_ISREG(st.st_mode)) return FileKind::regular;
  if (S_ISDIR(st.st_mode)) return FileKind::directory;
  if (S_ISLNK(st.st_mode)) return FileKind::link;
  return FileKind::other;
}

std::optional<std::string> resolvePath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

std::string homeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // Without HOME, the password database entry of the real user id decides; with neither, the
  // result is empty and userConfigDir returns empty too.
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return {};
}

std::string userConfigDir() {
  // A relative XDG_CONFIG_HOME names no folder.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    return xdg[0] == '/' ? std::string(xdg) : std::string();
  }
  std::string home = homeDir();
  return home.empty() ? std::string() : home + "/.config";
}

std::vector<std::string> programArguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

// POSIX streams do no newline translation, so bytes already pass unchanged.
void writeStandardStreamsAsBytes() {}

}  // namespace tavrin::platform
