// When the certificate is asked for next. A certificate is renewed once two thirds of its lifetime
// have passed, leaving a third (30 days of Let's Encrypt's 90) for failures; each failure in a row
// doubles the pause before the next attempt, from a minute up to a day, so neither a rate limit
// nor a validation that keeps failing makes the program ask in a tight loop.
#pragma once

#include <chrono>

namespace tavrin::acme {

using Clock = std::chrono::system_clock;

inline constexpr std::chrono::seconds kFirstRetryPause = std::chrono::minutes(1);
inline constexpr std::chrono::seconds kLongestRetryPause = std::chrono::hours(24);

struct RenewalState {
  Clock::time_point notBefore;  // the current certificate's; both equal when there is none
  Clock::time_point notAfter;
  int failuresInRow = 0;
  // A server's Retry-After on the last failure (a rate limit's): waited out when longer.
  std::chrono::seconds serverPause{0};
};

// `now` is when the state was last updated: the last attempt's end, or the program's start.
Clock::time_point nextAttempt(const RenewalState& state, Clock::time_point now);

}  // namespace tavrin::acme
