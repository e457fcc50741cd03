// What a loop that accepts connections does when accept fails (the process is out of descriptors
// or memory, a peer gave up before it was taken): it pauses instead of spinning on the same
// failure, 10 ms after the first and twice as long after each further one up to a second, back to
// 10 ms once a connection is accepted; and it says so once per run of failures (Episode), not
// once per failure. Not locked: one accept loop owns it (a shared Episode is guarded by its owner).
#pragma once

#include <algorithm>
#include <chrono>

#include "net/asio.hpp"
#include "net/episode.hpp"

namespace tavrin::net {

// Whether an accept failure passes (the peer gave up, the process is short of descriptors or
// memory for a moment) rather than meaning the listener is gone for good (shut down, say).
bool acceptFailurePasses(const error_code& ec);

class AcceptRetry {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{10};
  static constexpr std::chrono::milliseconds kLongestPause{1000};

  // `runs`: the episode that tells the first failure of a run, when several loops (the listeners
  // of one port) share one; by default the loop's own.
  explicit AcceptRetry(Episode* runs = nullptr) : runs_(runs != nullptr ? runs : &own_) {}
  AcceptRetry(const AcceptRetry&) = delete;
  AcceptRetry& operator=(const AcceptRetry&) = delete;

  struct Step {
    std::chrono::milliseconds pause{};  // before the next accept
    bool firstOfRun = false;            // this failure begins a run: log it, and only it
  };
  Step failed(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    Step step{next_, runs_->begins(now)};
    next_ = std::min(next_ * 2, kLongestPause);
    return step;
  }
  void accepted() { next_ = kFirstPause; }

 private:
  Episode own_;
  Episode* runs_;
  std::chrono::milliseconds next_ = kFirstPause;
};

}  // namespace tavrin::net
