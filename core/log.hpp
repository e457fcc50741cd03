// The process log: standard error, one line per call, prefixed "YYYY/MM/DD HH:MM:SS ".
#pragma once

#include <string_view>

namespace tavrin {

void logLine(std::string_view message);

}  // namespace tavrin
