#include "core/durable_sweep.hpp"

#include <filesystem>
#include <system_error>

#include "core/durable.hpp"
#include "core/platform/platform.hpp"

namespace tavrin {
namespace fs = std::filesystem;

std::size_t sweepTemporaryFiles(const std::string& dir, const WrittenHere& written, std::chrono::seconds olderThan) {
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) return 0;
  const auto cutoff = fs::file_time_type::clock::now() - olderThan;
  std::size_t removed = 0;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::path& path = entries->path();
    const std::string name = path.filename().string();
    const auto target = temporaryTargetOf(name);
    if (!target || !written(*target)) continue;
    if (platform::fileKindOf(path.string()) != platform::FileKind::regular) continue;
    std::error_code timeError;
    const auto lastWritten = fs::last_write_time(path, timeError);
    if (timeError || lastWritten >= cutoff) continue;
    std::error_code removeError;
    if (fs::remove(path, removeError)) ++removed;
  }
  return removed;
}

}  // namespace tavrin
