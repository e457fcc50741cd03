// The calls of the desktop mode: the start-at-logon entry, the hidden detached child, the
// browser and folder openers and the interface language. The Windows forms are in windows/; the
// POSIX stand-ins come with the desktop mode itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin::platform {

// Whether the user's interface language is Chinese (used when no locale variable chooses).
bool userInterfaceChinese();

// The per-user start-at-logon entry "TavrinRelay": its command text, or nothing when there is none.
Result<std::optional<std::string>> startupEntry();
Result<void> setStartupEntry(const std::string& commandLine);
// Removing an entry that does not exist succeeds.
Result<void> removeStartupEntry();

// Quotes one argument by the command-line rules of the system the program runs on.
std::string quoteArgument(std::string_view argument);

// Starts a program hidden and detached: it does not share the console or the process group and
// is not waited for. Its standard output and standard error are appended to logPath.
Result<void> startDetached(const std::string& program, const std::vector<std::string>& args,
                           const std::string& logPath);

// Opens an address in the user's browser, or a folder in the file manager.
Result<void> openURL(const std::string& url);
Result<void> openFolder(const std::string& folder);

// The path of the running program.
Result<std::string> executablePath();

}  // namespace tavrin::platform
