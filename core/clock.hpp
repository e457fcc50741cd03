// The wall clock as the state files record it: Unix time in whole seconds or in nanoseconds.
#pragma once

#include <cstdint>

namespace tavrin {

std::int64_t unixSeconds();
std::int64_t unixNanos();

}  // namespace tavrin
