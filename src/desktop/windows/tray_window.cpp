// Windows: the notification-area icon of the tray model. A hidden message window of the class
// "TavrinRelayTray" owns the icon; the model's tasks report by posting to it, so only this
// thread touches the window, the menu and the notification record.
#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <string>

#include "core/platform/windows/win32.hpp"
#include "core/release.hpp"
#include "desktop/platform.hpp"
#include "desktop/tray_icon.hpp"
#include "desktop/tray_model.hpp"

namespace tavrin::platform {
namespace {

using win32::widen;

// The shell's notification record (version 4 layout) and the extended window-class record.
using trayNotifyData = NOTIFYICONDATAW;
using trayWindowClass = WNDCLASSEXW;
static_assert(sizeof(trayNotifyData) == 976);
static_assert(sizeof(trayWindowClass) == 80);
static_assert(sizeof(trayNotifyData::szTip) / sizeof(wchar_t) == desktop::kTrayTipUnits);

constexpr const wchar_t* kClassName = L"TavrinRelayTray";
constexpr UINT kIconId = 1;
constexpr UINT kAddFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;  // 0x87
constexpr UINT kTipFlags = NIF_TIP | NIF_SHOWTIP;                           // 0x84
static_assert(kAddFlags == 0x87 && kTipFlags == 0x84);

struct windowsTray {
  desktop::TrayModel* model = nullptr;
  HWND window = nullptr;
  HICON icon = nullptr;
  UINT taskbar = 0;
  trayNotifyData notify{};
};

void setTip(trayNotifyData& notify, const std::string& tip) {
  const std::wstring wide = widen(desktop::clipToUTF16(tip, desktop::kTrayTipUnits));
  const std::size_t units = std::min(wide.size(), std::size(notify.szTip) - 1);
  std::memcpy(notify.szTip, wide.data(), units * sizeof(wchar_t));
  notify.szTip[units] = L'\0';
}

// The third image of the icon file is the 32 by 32 one: its byte size is at offset 46 of the
// file, its offset at 50 (both 32-bit little-endian).
HICON loadDesktopTrayIcon() {
  const std::string_view file = desktop::trayIconFile();
  if (file.size() < 54) return nullptr;
  auto u32 = [&file](std::size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(file.data()) + at;
    return static_cast<DWORD>(b[0]) | static_cast<DWORD>(b[1]) << 8 | static_cast<DWORD>(b[2]) << 16 |
           static_cast<DWORD>(b[3]) << 24;
  };
  const DWORD size = u32(46);
  const DWORD offset = u32(50);
  if (offset > file.size() || size > file.size() - offset) return nullptr;
  auto* image = reinterpret_cast<PBYTE>(const_cast<char*>(file.data()) + offset);
  return ::CreateIconFromResourceEx(image, size, TRUE, 0x00030000, 32, 32, LR_DEFAULTCOLOR);
}

bool addIcon(windowsTray& tray) {
  tray.notify = trayNotifyData{};
  tray.notify.cbSize = sizeof(trayNotifyData);
  tray.notify.hWnd = tray.window;
  tray.notify.uID = kIconId;
  tray.notify.uFlags = kAddFlags;
  tray.notify.uCallbackMessage = desktop::kTrayIconCallback;
  tray.notify.hIcon = tray.icon;
  setTip(tray.notify, std::string(desktop::kTrayTitle));
  const bool added = ::Shell_NotifyIconW(NIM_ADD, &tray.notify);
  tray.notify.uVersion = NOTIFYICON_VERSION_4;
  ::Shell_NotifyIconW(NIM_SETVERSION, &tray.notify);
  return added;
}

void showMenu(windowsTray& tray) {
  HMENU menu = ::CreatePopupMenu();
  if (menu == nullptr) return;
  for (const auto& item : tray.model->menu()) {
    if (item.separator()) {
      ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT flags = MF_STRING;
    if (item.greyed) flags |= MF_GRAYED;
    if (item.checked) flags |= MF_CHECKED;
    ::AppendMenuW(menu, flags, static_cast<UINT_PTR>(item.command), widen(item.label).c_str());
  }
  POINT cursor{};
  ::GetCursorPos(&cursor);
  ::SetForegroundWindow(tray.window);
  const int command = static_cast<int>(
      ::TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_RETURNCMD, cursor.x, cursor.y, 0, tray.window, nullptr));
  ::PostMessageW(tray.window, WM_NULL, 0, 0);  // lets the menu close when the user clicks elsewhere
  ::DestroyMenu(menu);
  if (command != 0) tray.model->choose(command);
}

LRESULT CALLBACK trayProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* tray = reinterpret_cast<windowsTray*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (tray == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
  if (tray->taskbar != 0 && message == tray->taskbar) {  // the shell restarted
    addIcon(*tray);
    return 0;
  }
  switch (message) {
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    case WM_QUERYENDSESSION:
      return 1;
    case WM_ENDSESSION:
      if (wParam != 0) tray->model->endSession();
      return 0;
    case desktop::kTrayIconCallback:
      switch (LOWORD(lParam)) {
        case WM_CONTEXTMENU:
        case WM_RBUTTONUP:
          showMenu(*tray);
          break;
        case NIN_SELECT:
        case NIN_KEYSELECT:
          tray->model->select();
          break;
        default:
          break;
      }
      return 0;
    case desktop::kTrayStateRefreshed: {
      const auto refreshed = tray->model->stateRefreshed();
      tray->notify.uFlags = kTipFlags;
      setTip(tray->notify, refreshed.tip);
      ::Shell_NotifyIconW(NIM_MODIFY, &tray->notify);
      if (refreshed.close) ::DestroyWindow(window);
      return 0;
    }
    case desktop::kTrayStopFinished:
      if (tray->model->stopFinished()) ::DestroyWindow(window);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace

Result<void> runTrayWindow(desktop::TrayModel& model) {
  windowsTray tray;
  tray.model = &model;
  ReleaseStack release;  // everything below is undone in reverse order on every way out

  tray.icon = loadDesktopTrayIcon();
  if (tray.icon == nullptr) return failPlain("could not create Relay tray icon");
  release.push(ReleaseAction([&tray] { ::DestroyIcon(tray.icon); }));

  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  trayWindowClass windowClass{};
  windowClass.cbSize = sizeof(trayWindowClass);
  windowClass.lpfnWndProc = trayProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kClassName;
  if (::RegisterClassExW(&windowClass) == 0) return failPlain("could not register Relay tray window");
  release.push(ReleaseAction([instance] { ::UnregisterClassW(kClassName, instance); }));

  tray.window = ::CreateWindowExW(0, kClassName, kClassName, 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (tray.window == nullptr) return failPlain("could not create Relay tray window");
  release.push(ReleaseAction([&tray] {
    if (::IsWindow(tray.window)) ::DestroyWindow(tray.window);
  }));
  ::SetWindowLongPtrW(tray.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&tray));

  tray.taskbar = ::RegisterWindowMessageW(L"TaskbarCreated");
  if (!addIcon(tray)) return failPlain("Windows notification area is unavailable");
  release.push(ReleaseAction([&tray] { ::Shell_NotifyIconW(NIM_DELETE, &tray.notify); }));

  HWND window = tray.window;
  model.start([window](int message) { ::PostMessageW(window, static_cast<UINT>(message), 0, 0); });
  release.push(ReleaseAction([&model] { model.finish(); }));

  MSG message{};
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return {};
}

}  // namespace tavrin::platform
