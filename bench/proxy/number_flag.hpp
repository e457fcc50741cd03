// "--name=N" arguments of the benchmarks.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tavrin::bench {

// The number after "--name=", or nothing when the argument is another one.
inline std::optional<long> numberFlag(const std::string& arg, const char* name) {
  const std::string prefix = std::string(name) + "=";
  if (arg.rfind(prefix, 0) != 0) return std::nullopt;
  return std::atol(arg.c_str() + prefix.size());
}

}  // namespace tavrin::bench
