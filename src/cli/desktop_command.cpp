// The `desktop` command: control actions, or start the child and keep the tray until it ends.
#include "cli/desktop_command.hpp"

#include <filesystem>

#include "cli/flags.hpp"
#include "cli/run.hpp"
#include "core/lock.hpp"
#include "desktop/desktop.hpp"
#include "desktop/tray_model.hpp"
#include "desktop/platform.hpp"
#include "store/store.hpp"

namespace tavrin::cli {
namespace {

desktop::TrayWorld trayWorld(const Store& store) {
  desktop::TrayWorld world;
  world.status = [&store] { return desktop::desktopOwnerCall(store, "status"); };
  world.stop = [&store] { return desktop::stopDesktop(store); };
  world.open = [&store] { return desktop::openDesktopRecord(store); };
  world.startupEnabled = [] { return desktop::desktopStartupEnabled(); };
  world.setStartup = [](bool on) { return desktop::setDesktopStartup(on); };
  world.showLogs = [&store] { return platform::openFolder(store.dir().path); };
  world.recordExists = [&store] {
    std::error_code ec;
    return std::filesystem::exists(store.dir().file("desktop.json"), ec);
  };
  world.showError = [](const std::string& text) { platform::showErrorMessage(text); };
  return world;
}

}  // namespace

Result<void> desktopCommand(const Program& program, const std::vector<std::string>& args) {
  auto [flags, configDir] = newFlags(program, "desktop");
  std::string* action = flags->String("action", "", "desktop control: status, open, stop, startup-status, startup-enable, startup-disable");
  bool* noTray = flags->Bool("no-tray", false, "start only the background service (native macOS launcher owns its menu bar)");
  bool* noBrowser = flags->Bool("no-browser", false, "start in background without opening the browser");
  parseOrExit(*flags, args);

  auto store = NewStore(*configDir, std::string(program.role));
  if (!store) return fail(store.error());
  if (!action->empty()) return desktop::desktopAction(**store, *action);
  if (auto launched = desktop::launchDesktop(**store, *noBrowser); !launched) return launched;
  if (*noTray) return {};

  auto trayLock = lockFile((*store)->dir().file(".tray-lock"), true);
  if (!trayLock) return {};  // another process shows this directory's tray
  desktop::TrayModel model(trayWorld(**store), programVersion());
  return platform::runTrayWindow(model);
}

}  // namespace tavrin::cli
