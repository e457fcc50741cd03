// One user's standing on the data path: the bytes of its current period against its quota, and
// its rate's buckets. Kept by name for the engine's life, like the user's row of traffic counts,
// so that a change of the user's bounds keeps what it has used; shared by its connections on
// every reactor. The period's bytes are the row's own counts less a base, so a user without
// bounds pays nothing for them; one with a quota sums its row's cells (a load per reactor) before
// each buffer it writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "engines/common/traffic.hpp"
#include "engines/proxy/bounds/rate_bucket.hpp"
#include "engines/proxy/options/options.hpp"

namespace tavrin::proxy {

class UserMeter {
 public:
  UserMeter(const engines::TrafficTable& table, std::size_t row) : table_(table), row_(row) {}

  // The bounds of the change in force; open connections take them from their next buffer on.
  void setBounds(const UserBounds& bounds);
  bool bounded() const {
    return quota_.load(std::memory_order_relaxed) != unlimited || rate_.load(std::memory_order_relaxed) != 0;
  }

  // Both directions' payload bytes since the period began (or since they were set). Any thread.
  std::uint64_t periodBytes() const;
  void setPeriodBytes(std::uint64_t bytes);
  bool overQuota() const { return periodBytes() >= quota_.load(std::memory_order_relaxed); }
  // How many of `want` bytes still fit in the quota: all of them without one. Connections on
  // other reactors may write theirs at the same moment, so the quota holds within one buffer of
  // each.
  std::size_t fits(std::size_t want) const;
  // Bytes a second each way; 0: no limit.
  std::uint64_t rate() const { return rate_.load(std::memory_order_relaxed); }

  RateBucket up;
  RateBucket down;

 private:
  static constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
  const engines::TrafficTable& table_;
  const std::size_t row_;
  std::atomic<std::uint64_t> quota_{unlimited};
  std::atomic<std::uint64_t> rate_{0};
  // The row's bytes when the period's count was last set; wraps below zero when set above them.
  std::atomic<std::uint64_t> base_{0};
};

}  // namespace tavrin::proxy
