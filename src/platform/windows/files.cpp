// Windows: descriptors of the C runtime over the system's handles, opened in binary mode and not
// inherited; locks and the replacing rename are the system's own calls on those handles.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <shlobj.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <direct.h>

#include "platform/platform.hpp"
#include "platform/windows/win32.hpp"

namespace tavrin::platform {

Result<int> openFile(const std::string& path, FileOpen how) {
  int flags = _O_BINARY | _O_NOINHERIT;
  switch (how) {
    case FileOpen::read: flags |= _O_RDONLY; break;
    case FileOpen::readWriteCreate: flags |= _O_RDWR | _O_CREAT; break;
    case FileOpen::createNew: flags |= _O_WRONLY | _O_CREAT | _O_EXCL; break;
    case FileOpen::truncate: flags |= _O_WRONLY | _O_CREAT | _O_TRUNC; break;
  }
  int fd = -1;
  // Others may read, write and rename a file we hold open, as they may on POSIX.
  if (::_wsopen_s(&fd, win32::widen(path).c_str(), flags, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0) {
    return fail(Error::system(errno));
  }
  return fd;
}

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
    return fail(win32::lastError());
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
  // The system answers with its long-path prefix, which no other path of ours carries.
  if (out.starts_with(L"\\\\?\\")) out.erase(0, 4);
  return win32::narrow(out);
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

}  // namespace tavrin::platform
