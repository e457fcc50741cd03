#include "engines/proxy/bounds/rate_bucket.hpp"

#include <algorithm>

namespace tavrin::proxy {

RateBucket::Clock::duration RateBucket::take(std::uint64_t bytes, std::uint64_t rate, Clock::time_point now) {
  using std::chrono::nanoseconds;
  const std::int64_t at = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  const std::int64_t earliest = at - nanoseconds(burst).count();
  const auto cost = static_cast<std::int64_t>(static_cast<double>(bytes) * 1e9 / static_cast<double>(rate));
  std::int64_t paid = paidUntil_.load(std::memory_order_relaxed);
  std::int64_t next = 0;
  do {
    next = std::max(paid, earliest) + cost;
  } while (!paidUntil_.compare_exchange_weak(paid, next, std::memory_order_relaxed));
  return next > at ? Clock::duration(nanoseconds(next - at)) : Clock::duration::zero();
}

}  // namespace tavrin::proxy
