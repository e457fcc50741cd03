// Windows: the marker is the named mutex "Local\TavrinRelay" in the logon session's namespace,
// created not owned; finding it already there counts as success.
#include <windows.h>

#include "core/platform/platform.hpp"
#include "core/platform/windows/win32.hpp"

namespace tavrin::platform {

Result<ReleaseAction> desktopInstallMarker() {
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, L"Local\\TavrinRelay");
  if (mutex == nullptr) {
    return fail(win32::lastError());
  }
  return ReleaseAction([mutex] { ::CloseHandle(mutex); });
}

}  // namespace tavrin::platform
