// `desktop --action`: control of a running child and of the start-at-logon entry.
#include <iostream>

#include "core/platform/platform.hpp"
#include "desktop/desktop.hpp"

namespace tavrin::desktop {
namespace {

Result<void> printLine(const json::Value& value) {
  auto line = encodeCompact(value, false);
  if (!line) return fail(line.error());
  std::cout << *line << "\n" << std::flush;
  return {};
}

}  // namespace

Result<void> desktopAction(const DesktopFiles& files, const std::string& action) {
  if (action == "open") return openDesktopRecord(files);
  if (action == "stop") return stopDesktop(files);
  if (action == "status") {
    // The child writes the record once it serves; without one there is nobody to ask.
    if (platform::fileKindOf(files.record()) == platform::FileKind::missing) {
      return failPlain("no desktop instance is running for " + files.dir);
    }
    auto answer = desktopOwnerCall(files, "status");
    if (!answer) return fail(answer.error());
    return printLine(json::Value(std::move(*answer)));
  }
  if (action == "startup-status") {
    auto enabled = desktopStartupEnabled();
    if (!enabled) return fail(enabled.error());
    return printLine(json::Object{{"enabled", *enabled}});
  }
  if (action == "startup-enable") return setDesktopStartup(true);
  if (action == "startup-disable") return setDesktopStartup(false);
  return failPlain("unknown desktop action " + jsonText(json::Value(action)));
}

}  // namespace tavrin::desktop
