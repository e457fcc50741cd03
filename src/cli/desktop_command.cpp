// The `desktop` command: control actions, or start the child and keep the tray until it ends.
#include "cli/desktop_command.hpp"

#include <filesystem>

#include "cli/flags.hpp"
#include "cli/run.hpp"
#include "core/lock.hpp"
#include "desktop/desktop.hpp"
#include "desktop/platform.hpp"
#include "desktop/tray_model.hpp"
#include "engine_plan/open_store.hpp"

namespace tavrin::cli {
namespace {

// Several callbacks hold the files by reference, so the caller's object must outlive the returned
// world and the model built from it.
desktop::TrayWorld trayWorld(const desktop::DesktopFiles& files) {
  desktop::TrayWorld world;
  world.status = [&files] { return desktop::desktopOwnerCall(files, "status"); };
  world.stop = [&files] { return desktop::stopDesktop(files); };
  world.open = [&files] { return desktop::openDesktopRecord(files); };
  world.startupEnabled = [] { return desktop::desktopStartupEnabled(); };
  world.setStartup = [](bool on) { return desktop::setDesktopStartup(on); };
  world.showLogs = [&files] { return platform::openFolder(files.dir); };
  world.recordExists = [&files] {
    // With the error code a failing lookup reads as no record instead of throwing into the tray.
    std::error_code ec;
    return std::filesystem::exists(files.record(), ec);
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

  auto store = NewStore(*configDir, program.role);
  if (!store) return fail(store.error());
  const desktop::DesktopFiles files{(*store)->dir().path};
  // A control action ends the command here: it neither launches anything nor shows a tray.
  if (!action->empty()) return desktop::desktopAction(files, *action);
  // The launch comes before the tray lock, so a second run still goes through it and only then
  // finds the tray taken.
  if (auto launched = desktop::launchDesktop(files, *noBrowser); !launched) return launched;
  if (*noTray) return {};

  // The lock object lives until the function returns, so the directory stays claimed for as long
  // as the tray window runs. Not getting it is no error, since the launch has already succeeded.
  auto trayLock = lockFile((*store)->dir().file(".tray-lock"), true);
  if (!trayLock) return {};  // another process shows this directory's tray
  desktop::TrayModel model(trayWorld(files), programVersion());
  return platform::runTrayWindow(model);
}

}  // namespace tavrin::cli
