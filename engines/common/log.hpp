// One log object per engine instance, at the level of that instance's own document, so an engine
// made again with another level logs at that level. Lines go to the process log (core logLine) as
// "LEVEL prefix: message". No line carries a secret (a token, a proof, a user id).
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::engines {

// `notice` is what went well that an operator wants to see at the default level ("warn"): above
// it, so that it shows there, and below error, which keeps only faults.
enum class Level { trace, debug, info, warn, notice, error };

// "trace" to "error"; nothing for any other name.
std::optional<Level> parseLevel(std::string_view name);

class EngineLog {
 public:
  // `threshold` empty: the log is off.
  EngineLog(std::optional<Level> threshold, std::string prefix);

  bool enabled(Level level) const {
    const int threshold = threshold_.load(std::memory_order_relaxed);
    return threshold != off && static_cast<int>(level) >= threshold;
  }
  // A running engine takes a new level in place: every line written after it reads the new one.
  void setThreshold(std::optional<Level> threshold);
  void write(Level level, std::string_view message) const;
  void debug(std::string_view message) const { write(Level::debug, message); }
  void info(std::string_view message) const { write(Level::info, message); }
  void warn(std::string_view message) const { write(Level::warn, message); }
  void error(std::string_view message) const { write(Level::error, message); }

 private:
  static constexpr int off = -1;
  std::atomic<int> threshold_;
  std::string prefix_;
};

}  // namespace tavrin::engines
