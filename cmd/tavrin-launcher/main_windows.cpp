// The Windows entry of the launcher: a program of the graphical subsystem, so no console appears.
// Its arguments come from the UTF-16 command line.
#include <windows.h>

#include "launcher.hpp"
#include "core/platform/platform.hpp"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  return tavrin::launcher::runLauncher(tavrin::platform::programArguments(0, nullptr));
}
