/*
 * Turns a message into one tagged, prefixed text line for the process log, dropping it first if
 * its level is below the instance's threshold.
 */
#include "engines/forward/log.hpp"

#include "core/log.hpp"

namespace tavrin::forward {

namespace {

const char* label(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return "[T] ";
    case LogLevel::debug: return "[D] ";
    case LogLevel::info: return "[I] ";
    case LogLevel::warn: return "[W] ";
    case LogLevel::error: return "[E] ";
  }
  // Reached only for a value that matches no enumerator; the line then goes out without a tag.
  return "";
}

}  // namespace

// Matching is exact and case-sensitive: "Info" or an empty name gives nullopt, which the Log
// constructor turns into info.
std::optional<LogLevel> parseLogLevel(std::string_view name) {
  if (name == "trace") return LogLevel::trace;
  if (name == "debug") return LogLevel::debug;
  if (name == "info") return LogLevel::info;
  if (name == "warn") return LogLevel::warn;
  if (name == "error") return LogLevel::error;
  return std::nullopt;
}

Log::Log(std::string_view level, std::string prefix)
    : level_(parseLogLevel(level).value_or(LogLevel::info)), prefix_(std::move(prefix)) {}

void Log::at(LogLevel level, std::string_view message) const {
  if (!enabled(level)) return;
  std::string line = label(level);
  line.append(prefix_);
  line.append(message);
  logLine(line);
}

}  // namespace tavrin::forward
