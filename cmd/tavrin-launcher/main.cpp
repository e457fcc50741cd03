// tavrin-launcher: a windowless program (no console appears) that starts the desktop mode of
// tavrin-relay.exe beside it and shows a failure in a message box. It always ends with 0.
#include <windows.h>

#include <filesystem>

#include "launch.hpp"
#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "platform/windows/win32.hpp"

namespace {

void show(const std::string& text) {
  ::MessageBoxW(nullptr, tavrin::platform::win32::widen(text).c_str(), L"Tavrin Relay", MB_OK | MB_ICONERROR);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  auto self = tavrin::platform::executablePath();
  if (!self) {
    show(self.error().text());
    return 0;
  }
  std::string folder = std::filesystem::path(*self).parent_path().string();
  if (auto message = tavrin::launcher::launch(folder, tavrin::platform::programArguments(0, nullptr))) show(*message);
  return 0;
}
