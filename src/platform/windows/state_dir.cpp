// Windows: the state directory gets a protected access list with exactly two entries, full access
// for the local system account and for the current user, both inherited by files and folders.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>

#include "platform/platform.hpp"

namespace tavrin::platform {
namespace {

Error lastError() { return Error::system(std::error_code(static_cast<int>(::GetLastError()), std::system_category())); }

std::wstring widen(const std::string& s) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

}  // namespace

Result<void> protectStateDir(const std::string& dir) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return fail(lastError());
  std::unique_ptr<void, decltype(&::CloseHandle)> tokenHold(token, &::CloseHandle);

  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<unsigned char[]> userInfo(new unsigned char[size]);
  if (!::GetTokenInformation(token, TokenUser, userInfo.get(), size, &size)) return fail(lastError());
  PSID user = reinterpret_cast<TOKEN_USER*>(userInfo.get())->User.Sid;

  LPWSTR sidText = nullptr;
  if (!::ConvertSidToStringSidW(user, &sidText)) return fail(lastError());
  std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + std::wstring(sidText) + L")";
  ::LocalFree(sidText);

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return fail(lastError());
  }
  std::unique_ptr<void, decltype(&::LocalFree)> descriptorHold(descriptor, &::LocalFree);

  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted)) return fail(lastError());
  if (!present || acl == nullptr) return failPlain("security descriptor has no access list");

  std::wstring path = widen(dir);
  DWORD rc = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, acl, nullptr);
  if (rc != ERROR_SUCCESS) return fail(Error::system(std::error_code(static_cast<int>(rc), std::system_category())));
  return {};
}

// Files inherit the directory's access list on Windows; there is no owner to hand them to.
Result<void> giveToDirectoryOwner(int, const std::string&) { return {}; }

}  // namespace tavrin::platform
