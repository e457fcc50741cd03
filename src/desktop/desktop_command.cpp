// The `desktop` command: control actions, or start the child and keep the tray until it ends.
#include <filesystem>

#include "cli/flags.hpp"
#include "cli/program.hpp"
#include "cli/run.hpp"
#include "core/lock.hpp"
#include "desktop/desktop.hpp"
#include "desktop/tray_model.hpp"
#include "platform/platform.hpp"
#include "store/store.hpp"

namespace tavrin::desktop {
namespace {

TrayWorld trayWorld(const Store& store) {
  TrayWorld world;
  world.status = [&store] { return desktopOwnerCall(store, "status"); };
  world.stop = [&store] { return stopDesktop(store); };
  world.open = [&store] { return openDesktopRecord(store); };
  world.startupEnabled = [] { return desktopStartupEnabled(); };
  world.setStartup = [](bool on) { return setDesktopStartup(on); };
  world.showLogs = [&store] { return platform::openFolder(store.dir()); };
  world.recordExists = [&store] {
    std::error_code ec;
    return std::filesystem::exists(store.File("desktop.json"), ec);
  };
  world.showError = [](const std::string& text) { platform::showErrorMessage(text); };
  return world;
}

}  // namespace

Result<void> cmdDesktop(const cli::Program& program, const std::vector<std::string>& args) {
  auto [flags, configDir] = cli::newFlags(program, "desktop");
  std::string* action = flags->String("action", "", "desktop control: status, open, stop, startup-status, startup-enable, startup-disable");
  bool* noTray = flags->Bool("no-tray", false, "start only the background service (native macOS launcher owns its menu bar)");
  bool* noBrowser = flags->Bool("no-browser", false, "start in background without opening the browser");
  cli::parseOrExit(*flags, args);

  auto store = NewStore(*configDir, std::string(program.role));
  if (!store) return fail(store.error());
  if (!action->empty()) return desktopAction(**store, *action);
  if (auto launched = launchDesktop(**store, *noBrowser); !launched) return launched;
  if (*noTray) return {};

  auto trayLock = lockFile((*store)->File(".tray-lock"), true);
  if (!trayLock) return {};  // another process shows this directory's tray
  TrayModel model(trayWorld(**store), cli::programVersion());
  return platform::runTrayWindow(model);
}

}  // namespace tavrin::desktop
