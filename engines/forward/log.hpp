// The engine's log: each engine instance has its own, at the level of its own document, so an
// engine made again with another level logs at that level. Lines go to the process log (core
// logLine). No line ever carries the token or a proof.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::forward {

enum class LogLevel { trace, debug, info, warn, error };

std::optional<LogLevel> parseLogLevel(std::string_view name);

class Log {
 public:
  // Every line starts with `prefix`. An unknown level name counts as info (documents are checked
  // before an engine is made).
  Log(std::string_view level, std::string prefix);

  bool enabled(LogLevel level) const { return level >= level_; }
  void at(LogLevel level, std::string_view message) const;
  void debug(std::string_view message) const { at(LogLevel::debug, message); }
  void info(std::string_view message) const { at(LogLevel::info, message); }
  void warn(std::string_view message) const { at(LogLevel::warn, message); }
  void error(std::string_view message) const { at(LogLevel::error, message); }

 private:
  LogLevel level_;
  std::string prefix_;
};

}  // namespace tavrin::forward
