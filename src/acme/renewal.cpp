/*
 * Works out when to ask for a certificate next, from its validity, the failures so far and the
 * server's pause.
 */
#include "acme/renewal.hpp"

#include <algorithm>

namespace tavrin::acme {

Clock::time_point nextAttempt(const RenewalState& state, Clock::time_point now) {
  Clock::time_point due = state.notBefore + (state.notAfter - state.notBefore) * 2 / 3;
  if (state.failuresInRow <= 0) return std::max(due, now);
  // 2^(n-1) minutes, capped before the shift could overflow.
  std::chrono::seconds pause = kLongestRetryPause;
  // The 11th failure waits 1024 minutes; the 12th would wait 2048 and is cut to 1440, a day.
  if (state.failuresInRow <= 12)
    pause = std::min(kFirstRetryPause * (1 << (state.failuresInRow - 1)), kLongestRetryPause);
  // A server's pause may exceed that day, up to seven.
  pause = std::max(pause, std::min(state.serverPause, kLongestRetryPause * 7));
  return std::max(due, now + pause);
}

}  // namespace tavrin::acme
