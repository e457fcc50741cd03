// Tells the first of a run of like events (a limit reached, accept failing) from the rest, so that
// a flood costs one log line instead of one per refused connection. A run ends after a quiet
// spell without the event. Not locked: guard it as its user's other state.
#pragma once

#include <chrono>
#include <optional>

namespace tavrin::net {

class Episode {
 public:
  static constexpr std::chrono::seconds kQuietSpell{10};

  // Records the event; true when it begins a new run.
  bool begins(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    bool first = !last_ || now - *last_ >= kQuietSpell;
    last_ = now;
    return first;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace tavrin::net
