// The Windows entry of the launcher: a program of the graphical subsystem, so no console appears.
// Its arguments come from the UTF-16 command line.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "launcher.hpp"
#include "platform/windows/desktop_windows.hpp"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; argv != nullptr && i < count; ++i) args.push_back(tavrin::platform::windows::narrow(argv[i]));
  if (argv != nullptr) ::LocalFree(argv);
  return tavrin::launcher::runLauncher(args);
}
