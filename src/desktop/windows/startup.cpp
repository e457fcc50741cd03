// Windows: start at logon is the text value "TavrinRelay" of the current user's Run key.
#include <windows.h>

#include "core/platform/windows/win32.hpp"
#include "desktop/platform.hpp"

namespace tavrin::platform {
namespace {

using win32::narrow;
using win32::systemError;
using win32::widen;

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"TavrinRelay";

class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

Result<void> openForWriting(Key& key) {
  LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.out(), nullptr);
  if (rc != ERROR_SUCCESS) return fail(systemError(static_cast<DWORD>(rc)).wrap("open Run key"));
  return {};
}

}  // namespace

Result<std::optional<std::string>> readStartupEntry() {
  Key key;
  LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, key.out());
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != ERROR_SUCCESS) return fail(systemError(static_cast<DWORD>(rc)).wrap("open Run key"));
  DWORD type = 0, size = 0;
  rc = ::RegQueryValueExW(key.get(), kValueName, nullptr, &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != ERROR_SUCCESS) return fail(systemError(static_cast<DWORD>(rc)).wrap("read Run value"));
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  rc = ::RegQueryValueExW(key.get(), kValueName, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size);
  if (rc != ERROR_SUCCESS) return fail(systemError(static_cast<DWORD>(rc)).wrap("read Run value"));
  value.resize(size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return narrow(value);
}

Result<void> writeStartupEntry(const std::string& command) {
  Key key;
  if (auto opened = openForWriting(key); !opened) return opened;
  const std::wstring value = widen(command);
  const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  LSTATUS rc = ::RegSetValueExW(key.get(), kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes);
  if (rc != ERROR_SUCCESS) return fail(systemError(static_cast<DWORD>(rc)).wrap("write Run value"));
  return {};
}

Result<void> removeStartupEntry() {
  Key key;
  if (auto opened = openForWriting(key); !opened) return opened;
  LSTATUS rc = ::RegDeleteValueW(key.get(), kValueName);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    return fail(systemError(static_cast<DWORD>(rc)).wrap("delete Run value"));
  }
  return {};
}

}  // namespace tavrin::platform
