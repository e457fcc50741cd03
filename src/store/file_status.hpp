// Whether a state file is there for the store to read: its status can be examined (a link that
// leads nowhere counts as missing). Only a missing file stands for "not written yet".
#pragma once

#include <sys/stat.h>

#include <string>

namespace tavrin {

inline bool canExamine(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tavrin
