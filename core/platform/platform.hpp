// The calls the foundations need from the operating system: files, locks, the state directory's
// protection, the user's folders and the program's arguments. posix/ is what runs on Linux;
// windows/ holds the Windows behaviour and is compiled by the Windows build only. The desktop's
// own calls (processes, start at logon, the tray) are declared by desktop/platform.hpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/release.hpp"

namespace tavrin::platform {

// Makes the state directory private to the current user (and, on Windows, the system account
// and the administrators).
Result<void> protectStateDir(const std::string& dir);

// A file that root creates in a directory owned by another user (the service's state directory)
// is handed to that owner, so the service can still read and lock it. Does nothing otherwise.
Result<void> giveToDirectoryOwner(int fd, const std::string& dir);

// A marker held while a desktop instance runs in this logon session. Taking it again while it is
// held succeeds too; nothing ever waits on it.
Result<ReleaseAction> desktopInstallMarker();

// Files. Descriptors are opened in binary mode, not inherited by child processes, and new files
// get permission 0600. Errors carry the system's code (EEXIST for an existing createNew target).
// Reads never wait (a FIFO or device in a file's place cannot hang the reader); readNoLink refuses
// a final symbolic link (on Windows: a reparse point) with ELOOP.
enum class FileOpen { read, readNoLink, readWriteCreate, createNew, truncate };
Result<int> openFile(const std::string& path, FileOpen how);
// Makes an open file readable and writable by its owner alone (0600, whatever the umask). On
// Windows the state directory's access list, which its files inherit, already does.
Result<void> makeFilePrivate(int fd);
// A new folder with permission 0700; EEXIST when something is already there.
Result<void> makeDir(const std::string& dir);
// Flushes a file's data to stable storage.
Result<void> syncFile(int fd);
// Makes a finished rename in the folder durable (a no-op where the system journals it itself).
Result<void> syncDirectory(const std::string& dir);
// Renames from over to, replacing an existing file in one step.
Result<void> replaceFile(const std::string& from, const std::string& to);
// An exclusive lock on the file's first byte, owned by this open of the file (a second open in
// the same process is excluded like another process). With wait false a held lock fails at once.
Result<void> lockFirstByte(int fd, bool wait);
void unlockFirstByte(int fd);
// Whether another open of the file, in this process or another, holds that lock now. Takes
// nothing on POSIX; Windows can only tell by trying, so there the lock is taken and given back.
Result<bool> firstByteLockedElsewhere(int fd);

// What a path names, without following a final symbolic link (on Windows: a reparse point).
enum class FileKind { missing, regular, directory, link, other };
FileKind fileKindOf(const std::string& path);
// The absolute path with every link resolved, or nothing when the path cannot be resolved.
std::optional<std::string> resolvePath(const std::string& path);

// The current user's home folder, and the folder the system names for the user's settings
// (empty when it names none).
std::string homeDir();
std::string userConfigDir();

// The program's arguments after its own name, in UTF-8 (Windows hands them over in UTF-16).
std::vector<std::string> programArguments(int argc, char** argv);
// Standard output and error carry the bytes as written (Windows would turn "\n" into "\r\n").
void writeStandardStreamsAsBytes();

}  // namespace tavrin::platform
