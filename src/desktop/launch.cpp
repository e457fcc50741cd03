// Starting the background child: at most one per state directory, detached and hidden, announced
// by its desktop record.
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/lock.hpp"
#include "desktop/desktop.hpp"
#include "desktop/platform.hpp"

namespace tavrin::desktop {

Result<void> launchDesktop(const DesktopFiles& files, bool noBrowser) {
  const std::string record = files.record();
  {
    auto probe = lockFile(files.childLock(), true);
    if (!probe) return noBrowser ? Result<void>() : openDesktopRecord(files);
    // A record without a child holding the lock is left over from one that died.
    std::error_code ignored;
    std::filesystem::remove(record, ignored);
  }  // never held while the child starts: the child takes it for its whole life

  auto program = platform::ownExecutable();
  if (!program) return fail(program.error());
  const std::string log = files.log();
  if (auto started =
          platform::startDetached(*program, {"serve", "--desktop-child", "--config-dir", files.dir}, log);
      !started) {
    return fail(started.error());
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (std::filesystem::exists(record, ec)) return noBrowser ? Result<void>() : openDesktopRecord(files);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return failPlain("Relay did not start; see " + log);
}

}  // namespace tavrin::desktop
