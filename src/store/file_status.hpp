// Whether a state file is there for the store to read. Only a missing name stands for "not written
// yet": anything else at the name (a link, dangling or looping, a folder, a FIFO) is a damaged
// file, which its reader refuses and recovery keeps aside.
#pragma once

#include <string>

#include "core/platform/platform.hpp"

namespace tavrin {

inline bool canExamine(const std::string& path) {
  return platform::fileKindOf(path) != platform::FileKind::missing;
}

}  // namespace tavrin
