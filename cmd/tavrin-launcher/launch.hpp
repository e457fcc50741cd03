// The launcher's one job: run tavrin-relay.exe from a folder with "desktop" and the launcher's own
// arguments, hidden, and say what went wrong if it did.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavrin::launcher {

// Runs folder\tavrin-relay.exe and waits for it. Nothing when it succeeded; else the text to
// show: what it printed (standard output and error together, trimmed), or, when it printed
// nothing or could not start, the error itself.
std::optional<std::string> launch(const std::string& folder, const std::vector<std::string>& args);

}  // namespace tavrin::launcher
