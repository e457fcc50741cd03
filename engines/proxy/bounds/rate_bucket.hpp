// A token bucket shared by every connection of one user, one direction, on every reactor. It is
// kept as one time: when everything taken so far will have been paid for at the rate. Taking n
// bytes moves that time on by n / rate (from now at the earliest less the burst, so an idle user
// may send a burst at once), and the taker waits until it has come. One compare-and-swap per
// buffer and no lock; takers are served in the order they took, so a user's connections share
// its rate evenly whatever reactor they are on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace tavrin::proxy {

class RateBucket {
 public:
  using Clock = std::chrono::steady_clock;
  // What an idle user may send at once: this long at its rate.
  static constexpr std::chrono::milliseconds burst{100};

  // How long to wait before sending `bytes` at `rate` bytes a second (not 0). Any thread.
  Clock::duration take(std::uint64_t bytes, std::uint64_t rate, Clock::time_point now = Clock::now());

 private:
  std::atomic<std::int64_t> paidUntil_{std::numeric_limits<std::int64_t>::min() / 2};  // ns of Clock
};

}  // namespace tavrin::proxy
