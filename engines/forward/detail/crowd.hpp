// The relayed connections of an engine, counted so that the memory a crowd of them used goes back
// to the system once it has gone. Stuck readers pin their streams' buffers; when they leave, the
// allocator keeps those pages resident for a reuse that may never come. A crowd is `size`
// connections at once; it has gone when a sixteenth of that is left, and `gone` runs then, once
// per crowd, on the thread whose connection left last.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace tavrin::forward::detail {

class Crowd {
 public:
  Crowd(std::size_t size, std::function<void()> gone) : size_(size), gone_(std::move(gone)) {}

  // One connection, counted while it lives.
  using Place = std::shared_ptr<void>;
  Place enter() {
    if (open_.fetch_add(1, std::memory_order_relaxed) + 1 >= size_) crowded_.store(true, std::memory_order_relaxed);
    return {this, [](Crowd* crowd) { crowd->leave(); }};
  }

 private:
  void leave() {
    const std::size_t left = open_.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (left <= size_ / 16 && crowded_.exchange(false, std::memory_order_relaxed) && gone_) gone_();
  }

  const std::size_t size_;
  const std::function<void()> gone_;
  std::atomic<std::size_t> open_{0};
  std::atomic<bool> crowded_{false};
};

}  // namespace tavrin::forward::detail
