// Windows: descriptors of the C runtime over the system's handles, opened in binary mode and not
// inherited; locks and the replacing rename are the system's own calls on those handles.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <shlobj.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <direct.h>

#include "core/platform/platform.hpp"
#include "core/platform/windows/win32.hpp"

namespace tavrin::platform {

// The system's handle, shared for reading, writing and deleting as files are on POSIX (so a file
// that someone holds open can still be replaced by a rename), under a descriptor of the C runtime.
Result<int> openFile(const std::string& path, FileOpen how) {
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  int flags = _O_BINARY | _O_NOINHERIT;
  switch (how) {
    case FileOpen::read: flags |= _O_RDONLY; break;
    // The link itself is opened, and refused below.
    case FileOpen::readNoLink: attributes |= FILE_FLAG_OPEN_REPARSE_POINT; flags |= _O_RDONLY; break;
    case FileOpen::readWriteCreate: access = GENERIC_READ | GENERIC_WRITE; disposition = OPEN_ALWAYS; break;
    case FileOpen::createNew: access = GENERIC_WRITE; disposition = CREATE_NEW; flags |= _O_WRONLY; break;
    case FileOpen::truncate: access = GENERIC_WRITE; disposition = CREATE_ALWAYS; flags |= _O_WRONLY; break;
  }
  HANDLE handle = ::CreateFileW(win32::widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, disposition, attributes, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    // A folder opens only for its attributes; reading one is the POSIX EISDIR.
    if (code == ERROR_ACCESS_DENIED && fileKindOf(path) == FileKind::directory) return fail(Error::system(EISDIR));
    return fail(win32::fileError(code));
  }
  if (how == FileOpen::readNoLink) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      ::CloseHandle(handle);
      return fail(Error::system(ELOOP));
    }
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) {
    ::CloseHandle(handle);
    return fail(Error::system(errno));
  }
  return fd;
}

// New files inherit the state directory's access list, which keeps them to the user.
Result<void> makeFilePrivate(int) { return {}; }

Result<void> makeDir(const std::string& dir) {
  if (::_wmkdir(win32::widen(dir).c_str()) != 0) return fail(Error::system(errno));
  return {};
}

Result<void> syncFile(int fd) {
  if (::_commit(fd) != 0) return fail(Error::system(errno));
  return {};
}

// The replacing rename below writes through, so there is nothing left to flush in the folder.
Result<void> syncDirectory(const std::string&) { return {}; }

Result<void> replaceFile(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(win32::widen(from).c_str(), win32::widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(win32::fileError(::GetLastError()));
  }
  return {};
}

// Byte-range locks belong to the handle, so a second open in the same process is excluded too.
Result<void> lockFirstByte(int fd, bool wait) {
  auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  OVERLAPPED at{};
  DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (!::LockFileEx(handle, flags, 0, 1, 0, &at)) return fail(win32::lastError());
  return {};
}

void unlockFirstByte(int fd) {
  auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  OVERLAPPED at{};
  ::UnlockFileEx(handle, 0, 1, 0, &at);
}

Result<bool> firstByteLockedElsewhere(int fd) {
  auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  OVERLAPPED at{};
  if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    ::UnlockFileEx(handle, 0, 1, 0, &at);
    return false;
  }
  const DWORD code = ::GetLastError();
  if (code == ERROR_LOCK_VIOLATION) return true;
  return fail(win32::systemError(code));
}

FileKind fileKindOf(const std::string& path) {
  DWORD attributes = ::GetFileAttributesW(win32::widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FileKind::missing;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return FileKind::link;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::directory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return FileKind::other;
  return FileKind::regular;
}

std::optional<std::string> resolvePath(const std::string& path) {
  HANDLE handle = ::CreateFileW(win32::widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring out(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(handle, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  if (n >= out.size()) {
    out.resize(n);
    n = ::GetFinalPathNameByHandleW(handle, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  }
  ::CloseHandle(handle);
  if (n == 0 || n >= out.size()) return std::nullopt;
  out.resize(n);
  // The system answers with its long-path prefix, which no other path of ours carries, and with
  // backslashes; our paths are joined with "/", which every file call takes as well.
  if (out.starts_with(L"\\\\?\\")) out.erase(0, 4);
  return std::filesystem::path(out).generic_string();
}

namespace {

std::string environmentFolder(const wchar_t* name) {
  const wchar_t* value = ::_wgetenv(name);
  return value != nullptr && *value != L'\0' ? win32::narrow(value) : std::string();
}

std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string out;
  if (::SHGetKnownFolderPath(id, 0, nullptr, &path) == S_OK) out = win32::narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace

std::string homeDir() {
  std::string home = environmentFolder(L"USERPROFILE");
  return home.empty() ? knownFolder(FOLDERID_Profile) : home;
}

// The roaming application-data folder, where per-user settings live.
std::string userConfigDir() {
  std::string appData = environmentFolder(L"APPDATA");
  return appData.empty() ? knownFolder(FOLDERID_RoamingAppData) : appData;
}

std::vector<std::string> programArguments(int, char**) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide != nullptr && i < count; ++i) args.push_back(win32::narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

void writeStandardStreamsAsBytes() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace tavrin::platform
