// Windows: the state directory gets a protected access list (nothing inherited from the parent)
// with three entries, full access for the local system account, the administrators and the
// current user, each inherited by files and folders.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>

#include "core/platform/platform.hpp"
#include "core/platform/windows/state_dir.hpp"
#include "core/platform/windows/win32.hpp"

namespace tavrin::platform {

Result<std::wstring> stateDirDescriptor() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return fail(win32::lastError());
  std::unique_ptr<void, decltype(&::CloseHandle)> tokenHold(token, &::CloseHandle);

  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<unsigned char[]> userInfo(new unsigned char[size]);
  if (!::GetTokenInformation(token, TokenUser, userInfo.get(), size, &size)) return fail(win32::lastError());
  PSID user = reinterpret_cast<TOKEN_USER*>(userInfo.get())->User.Sid;

  LPWSTR sidText = nullptr;
  if (!::ConvertSidToStringSidW(user, &sidText)) return fail(win32::lastError());
  std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + std::wstring(sidText) + L")";
  ::LocalFree(sidText);
  return sddl;
}

Result<void> protectStateDir(const std::string& dir) {
  auto sddl = stateDirDescriptor();
  if (!sddl) return fail(sddl.error());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return fail(win32::lastError());
  }
  std::unique_ptr<void, decltype(&::LocalFree)> descriptorHold(descriptor, &::LocalFree);

  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted)) return fail(win32::lastError());
  if (!present || acl == nullptr) return failPlain("security descriptor has no access list");

  std::wstring path = win32::widen(dir);
  DWORD rc = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, acl, nullptr);
  if (rc != ERROR_SUCCESS) return fail(win32::systemError(rc));
  return {};
}

// Files inherit the directory's access list on Windows; there is no owner to hand them to.
Result<void> giveToDirectoryOwner(int, const std::string&) { return {}; }

}  // namespace tavrin::platform
