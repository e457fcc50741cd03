// The calls the system needs from the operating system. posix/ is what runs on Linux; windows/
// holds the Windows behaviour and is compiled by the Windows build only.
#pragma once

#include <string>

#include "core/error.hpp"
#include "core/release.hpp"

namespace tavrin::platform {

// Makes the state directory private to the current user (and, on Windows, the system account).
Result<void> protectStateDir(const std::string& dir);

// A file that root creates in a directory owned by another user (the service's state directory)
// is handed to that owner, so the service can still read and lock it. Does nothing otherwise.
Result<void> giveToDirectoryOwner(int fd, const std::string& dir);

// A marker held while a desktop instance runs in this logon session. Taking it again while it is
// held succeeds too; nothing ever waits on it.
Result<ReleaseAction> desktopInstallMarker();

}  // namespace tavrin::platform
