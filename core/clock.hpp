// The wall clock as the state files record it: Unix time in whole seconds or in nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavrin {

std::int64_t unixSeconds();
std::int64_t unixNanos();
// Milliseconds since the epoch of `at`, the wall clock's now unless named: times as the API gives them.
std::int64_t unixMillis(std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

}  // namespace tavrin
