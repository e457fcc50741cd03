// The windowless launcher: runs the program beside it with "desktop" and the launcher's own
// arguments, and shows what a failed run printed.
#pragma once

#include <string>
#include <vector>

namespace tavrin::launcher {

// Always 0: a failure is shown to the person, not reported to whoever started the launcher.
int runLauncher(const std::vector<std::string>& args);

}  // namespace tavrin::launcher
