#include "core/durable.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/log.hpp"
#include "core/platform/platform.hpp"
#include "core/release.hpp"
#include "core/tokens.hpp"

namespace tavrin {
namespace fs = std::filesystem;

Result<void> makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::string partial;
  for (const auto& piece : fs::path(dir)) {
    partial = (fs::path(partial) / piece).string();
    if (piece == "/" || piece.empty()) continue;
    if (auto made = platform::makeDir(partial); !made && made.error().systemCode() != std::errc::file_exists) {
      return fail(made.error().wrap("mkdir " + partial));
    }
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return fail(Error::system(errno).wrap("mkdir " + dir));
  if (!S_ISDIR(st.st_mode)) return fail(Error::system(ENOTDIR).wrap("mkdir " + dir));
  return {};
}

namespace {

constexpr std::uint64_t kTemporarySuffixBound = 1000000000;
constexpr std::size_t kTemporarySuffixDigits = 9;

}  // namespace

std::string temporaryNameOf(std::string_view fileName, std::uint64_t random) {
  // Built by appending: g++ 12 warns falsely about "literal" + std::string here.
  std::string name = ".";
  name += fileName;
  name += '-';
  name += std::to_string(random % kTemporarySuffixBound);
  return name;
}

std::optional<std::string_view> temporaryTargetOf(std::string_view name) {
  const std::size_t dash = name.rfind('-');
  if (!name.starts_with('.') || dash == std::string_view::npos || dash < 2) return std::nullopt;
  const std::string_view suffix = name.substr(dash + 1);
  if (suffix.empty() || suffix.size() > kTemporarySuffixDigits) return std::nullopt;
  // std::to_string writes no leading zero, save for the number 0 itself.
  if (suffix.size() > 1 && suffix.front() == '0') return std::nullopt;
  if (!std::ranges::all_of(suffix, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return name.substr(1, dash - 1);
}

namespace {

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
  if (auto made = platform::makeFilePrivate(fd); !made) {
    ::close(fd);
    return fail(made.error().wrap("chmod " + name));
  }
  auto written = writeAll(fd, bytes);
  if (written) written = platform::syncFile(fd);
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
    temp = (fs::path(dir) / temporaryNameOf(target.filename().string(), randomUint64())).string();
    auto opened = platform::openFile(temp, platform::FileOpen::createNew);
    if (opened) {
      fd = *opened;
    } else if (opened.error().systemCode() != std::errc::file_exists) {
      return fail(opened.error().wrap("create temporary file"));
    }
  }
  if (fd < 0) return fail(Error::system(EEXIST).wrap("create temporary file"));
  ReleaseAction removeTemp([&temp] { ::unlink(temp.c_str()); });
  if (auto filled = fillAndClose(fd, dir, temp, bytes); !filled) return filled;
  if (auto renamed = platform::replaceFile(temp, path); !renamed) return fail(renamed.error().wrap("rename " + temp));
  // Nothing is left under the temporary name once it is renamed.
  removeTemp.dismiss();
  // The new file is in place now, and readers see it: a failed flush of the folder is no failed
  // write. It is tried once more; if that fails too the write stands and the log says that it may
  // not survive a power cut.
  auto synced = platform::syncDirectory(dir);
  if (!synced) synced = platform::syncDirectory(dir);
  if (!synced) logLine("wrote " + path + " but could not flush its folder to stable storage: " + synced.error().text());
  return {};
}

Result<void> writeSynced(const std::string& path, std::string_view bytes) {
  auto fd = platform::openFile(path, platform::FileOpen::truncate);
  if (!fd) return fail(fd.error().wrap("open " + path));
  return fillAndClose(*fd, folderOf(path), path, bytes);
}

Result<void> atomicWrite(const std::string& path, const json::Value& value) {
  auto bytes = encodeJSON(value);
  if (!bytes) return fail(bytes.error());
  return atomicBytes(path, *bytes);
}

}  // namespace tavrin
