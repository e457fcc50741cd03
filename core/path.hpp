// Paths as people give them, on the command line for instance.
#pragma once

#include <string>

#include "core/error.hpp"

namespace tavrin {

// The path made absolute against the working directory, with "." and ".." parts and a final
// slash taken away by text. The empty path names the working directory, as "." does: left empty,
// it would be refused by the standard library, and joined with a file name it would name a file
// of the filesystem root.
Result<std::string> absolutePath(const std::string& path);

}  // namespace tavrin
