#include "engines/proxy/bounds/user_meter.hpp"

#include <algorithm>

namespace tavrin::proxy {

void UserMeter::setBounds(const UserBounds& bounds) {
  quota_.store(bounds.quota.value_or(unlimited), std::memory_order_relaxed);
  rate_.store(bounds.rate.value_or(0), std::memory_order_relaxed);
}

std::uint64_t UserMeter::periodBytes() const {
  return table_.bytes(row_) - base_.load(std::memory_order_relaxed);
}

void UserMeter::setPeriodBytes(std::uint64_t bytes) {
  base_.store(table_.bytes(row_) - bytes, std::memory_order_relaxed);
}

std::size_t UserMeter::fits(std::size_t want) const {
  const std::uint64_t quota = quota_.load(std::memory_order_relaxed);
  if (quota == unlimited) return want;
  const std::uint64_t used = periodBytes();
  return used >= quota ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(want, quota - used));
}

}  // namespace tavrin::proxy
