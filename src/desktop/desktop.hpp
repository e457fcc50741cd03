// Desktop mode: the `desktop` command starts the hidden background child (serve --desktop-child),
// opens the page signed in, shows the tray, and controls a running child through its own manager
// on 127.0.0.1, proved by the owner token of the desktop record.
#pragma once

#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavrin::desktop {

// The files of desktop mode in a state directory: the child's record (where its manager listens
// and its owner token), its log, and the lock the child holds for its whole life.
struct DesktopFiles {
  std::string dir;  // the state directory

  std::string record() const { return dir + "/desktop.json"; }
  std::string log() const { return dir + "/desktop.log"; }
  std::string childLock() const { return dir + "/.desktop-lock"; }
};

// status, open, stop, startup-status, startup-enable, startup-disable.
Result<void> desktopAction(const DesktopFiles& files, const std::string& action);

// Starts the child unless one runs, waits up to 15 seconds for its record, then (unless
// noBrowser) opens the page.
Result<void> launchDesktop(const DesktopFiles& files, bool noBrowser);
// Asks the running child for a fresh launch token and opens the page with it in the browser.
Result<void> openDesktopRecord(const DesktopFiles& files);
// Posts the owner token and an action ("status", "stop") to the child; its answer object.
Result<json::Object> desktopOwnerCall(const DesktopFiles& files, const std::string& action);
// Stops the child and waits up to 10 seconds until it is gone; success when none runs.
Result<void> stopDesktop(const DesktopFiles& files);

// The per-user start-at-logon entry.
Result<bool> desktopStartupEnabled();
Result<void> setDesktopStartup(bool on);
// The command the entry runs: the launcher beside the program when there is one, else the
// program's desktop command; both without opening the browser.
std::string desktopStartupCommand(const std::string& program);

}  // namespace tavrin::desktop
