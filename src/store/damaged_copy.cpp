/*
 * Moves or copies a damaged state file out of the way before its replacement is written. The check
 * for damage leads to the check for presence, which gathers the bytes if it can and leaves the
 * choice of copy, hard link or rename to keepAside.
 */
#include "store/damaged_copy.hpp"

#include <filesystem>
#include <system_error>

#include "core/clock.hpp"
#include "core/durable.hpp"
#include "core/platform/platform.hpp"
#include "core/read_file.hpp"
#include "store/file_status.hpp"

namespace tavrin {
namespace fs = std::filesystem;

std::string damagedCopyName(std::string_view stem) {
  return std::string(stem) + ".damaged." + std::to_string(unixNanos()) + ".json";
}

Result<void> keepAside(const std::string& path, const std::string& copy, const std::optional<std::string>& bytes) {
  if (bytes) return writeSynced(copy, *bytes);
  std::error_code ec;
  if (platform::fileKindOf(path) == platform::FileKind::directory) {
    fs::rename(path, copy, ec);
  } else {
    fs::create_hard_link(path, copy, ec);
  }
  if (ec) return fail(Error::system(ec).wrap("keep " + path + " aside"));
  return {};
}

Result<void> keepAsideIfPresent(const StateDir& dir, std::string_view stem) {
  const std::string path = dir.file(std::string(stem) + ".json");
  // With nothing at the name there is nothing to lose, so a first write goes ahead.
  if (!canExamine(path)) return {};
  std::optional<std::string> bytes;
  if (platform::fileKindOf(path) == platform::FileKind::regular) {
    // A failed read leaves `bytes` empty, and keepAside then links the file instead of copying it.
    if (auto read = readFileBytes(path)) bytes = std::move(*read);
  }
  return keepAside(path, dir.file(damagedCopyName(stem)), bytes);
}

Result<void> keepAsideIfDamaged(const StateDir& dir, std::string_view stem) {
  if (dir.readOptional(std::string(stem) + ".json")) return {};
  return keepAsideIfPresent(dir, stem);
}

}  // namespace tavrin
