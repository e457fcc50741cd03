// The last failure of an outbound's dials. Any reactor writes it and any thread reads it; a dial
// that got its server's answer clears it, and the flag spares that answer the lock while nothing
// has failed.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "engines/proxy/dial_failure.hpp"

namespace tavrin::proxy {

class DialRecord {
 public:
  explicit DialRecord(std::string server) : server_(std::move(server)) {}

  void failed(DialFailure::Step step, std::string detail) {
    std::lock_guard hold(mu_);
    last_ = DialFailure{step, server_, std::move(detail)};
    failing_.store(true, std::memory_order_release);
  }
  void answered() {
    if (!failing_.load(std::memory_order_acquire)) return;
    std::lock_guard hold(mu_);
    last_.reset();
    failing_.store(false, std::memory_order_release);
  }
  std::optional<DialFailure> last() const {
    std::lock_guard hold(mu_);
    return last_;
  }

 private:
  const std::string server_;
  std::atomic<bool> failing_{false};
  mutable std::mutex mu_;
  std::optional<DialFailure> last_;
};

}  // namespace tavrin::proxy
