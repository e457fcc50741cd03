// A release action undoes one acquisition (unlock a file, close a handle). It runs once: when
// called, or when the holder goes out of scope. A ReleaseStack runs its actions in reverse order.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace tavrin {

class ReleaseAction {
 public:
  ReleaseAction() = default;
  explicit ReleaseAction(std::function<void()> action) : action_(std::move(action)) {}
  ReleaseAction(ReleaseAction&& other) noexcept : action_(std::exchange(other.action_, nullptr)) {}
  ReleaseAction& operator=(ReleaseAction&& other) noexcept {
    if (this != &other) {
      release();
      action_ = std::exchange(other.action_, nullptr);
    }
    return *this;
  }
  ReleaseAction(const ReleaseAction&) = delete;
  ReleaseAction& operator=(const ReleaseAction&) = delete;
  ~ReleaseAction() { release(); }

  void release() {
    if (auto action = std::exchange(action_, nullptr)) action();
  }
  // Forgets the action without running it (the resource was handed on).
  void dismiss() { action_ = nullptr; }
  explicit operator bool() const { return static_cast<bool>(action_); }

 private:
  std::function<void()> action_;
};

class ReleaseStack {
 public:
  ReleaseStack() = default;
  ReleaseStack(const ReleaseStack&) = delete;
  ReleaseStack& operator=(const ReleaseStack&) = delete;
  ~ReleaseStack() { releaseAll(); }

  void push(ReleaseAction action) { actions_.push_back(std::move(action)); }
  void releaseAll() {
    while (!actions_.empty()) {
      ReleaseAction last = std::move(actions_.back());
      actions_.pop_back();
      last.release();
    }
  }

 private:
  std::vector<ReleaseAction> actions_;
};

}  // namespace tavrin
