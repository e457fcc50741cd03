// The tray on a POSIX desktop: no notification icon yet. The model still runs its refresh and
// ends when the background child is gone, so the desktop command lives as long as the child.
#include "desktop/platform.hpp"
#include "desktop/tray_model.hpp"

namespace tavrin::platform {

Result<void> runTrayWindow(desktop::TrayModel& model) {
  desktop::TrayMailbox mailbox;
  model.start([&mailbox](int message) { mailbox.post(message); });
  for (;;) {
    const int message = mailbox.take();
    if (message == desktop::kTrayStateRefreshed && model.stateRefreshed().close) break;
    if (message == desktop::kTrayStopFinished && model.stopFinished()) break;
  }
  model.finish();
  return {};
}

}  // namespace tavrin::platform
