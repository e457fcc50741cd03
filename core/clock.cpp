#include "core/clock.hpp"

#include <chrono>

namespace tavrin {
namespace {

template <class Unit>
std::int64_t sinceEpoch() {
  return std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::int64_t unixSeconds() { return sinceEpoch<std::chrono::seconds>(); }
std::int64_t unixNanos() { return sinceEpoch<std::chrono::nanoseconds>(); }
std::int64_t unixMillis(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

}  // namespace tavrin
