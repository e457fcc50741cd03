// Reading a whole file into memory.
#pragma once

#include <string>

#include "core/error.hpp"

namespace tavrin {

// The file's bytes, or the system's error (ENOENT for a missing file).
Result<std::string> readFileBytes(const std::string& path);

}  // namespace tavrin
