// The calls desktop mode needs from the operating system: programs started and run, the browser
// and file manager, the start-at-logon entry, the interface language, messages and the tray.
// posix/ is what runs on Linux; windows/ is compiled by the Windows build only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace tavrin::platform {

// The file name of a program of ours as the system spells it ("tavrin-relay", "tavrin-relay.exe").
std::string executableName(const std::string& base);
// The path of the running program's own executable file.
Result<std::string> ownExecutable();

// Starts a program hidden and detached: it outlives this process and is never waited for. On
// POSIX it runs in a session of its own with no terminal; on Windows with no window and in a new
// process group. Its standard output and error are appended to `logPath` (created 0600).
Result<void> startDetached(const std::string& program, const std::vector<std::string>& args,
                           const std::string& logPath);

// The result of a program run to its end with its output captured.
struct CapturedRun {
  int exitCode = 0;   // the program's exit status; -1 when a signal ended it
  std::string output; // standard output and standard error together
};
// Runs a program hidden, waits for it and collects what it printed; an error when it could not
// be started at all (the system's error).
Result<CapturedRun> runCaptured(const std::string& program, const std::vector<std::string>& args);

// Opens an address in the user's default browser; a folder in the file manager.
Result<void> openURL(const std::string& url);
Result<void> openFolder(const std::string& dir);

// The current user's start-at-logon entry of this program: the command text it runs, or nothing
// when there is no entry. Writing replaces it; removing an entry that is not there succeeds.
Result<std::optional<std::string>> readStartupEntry();
Result<void> writeStartupEntry(const std::string& command);
Result<void> removeStartupEntry();

// Whether the user's interface language, as the system's own setting names it, is Chinese.
bool interfaceLanguageChinese();

// Shows an error to the person at the desktop and waits until it is dismissed.
void showErrorMessage(const std::string& text);

}  // namespace tavrin::platform

namespace tavrin::desktop {
class TrayModel;
}

namespace tavrin::platform {

// Runs the notification-area icon of the tray model on the calling thread until the tray ends.
Result<void> runTrayWindow(desktop::TrayModel& model);

}  // namespace tavrin::platform
