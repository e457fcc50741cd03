#include "engines/forward/log.hpp"

#include <atomic>
#include <mutex>

#include "core/log.hpp"

namespace tavrin::forward {

namespace {

std::atomic<int> currentLevel{static_cast<int>(LogLevel::info)};
std::once_flag levelSet;

const char* label(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return "[T] ";
    case LogLevel::debug: return "[D] ";
    case LogLevel::info: return "[I] ";
    case LogLevel::warn: return "[W] ";
    case LogLevel::error: return "[E] ";
  }
  return "";
}

}  // namespace

std::optional<LogLevel> parseLogLevel(std::string_view name) {
  if (name == "trace") return LogLevel::trace;
  if (name == "debug") return LogLevel::debug;
  if (name == "info") return LogLevel::info;
  if (name == "warn") return LogLevel::warn;
  if (name == "error") return LogLevel::error;
  return std::nullopt;
}

void setupLogging(std::string_view level) {
  std::call_once(levelSet, [&] {
    currentLevel = static_cast<int>(parseLogLevel(level).value_or(LogLevel::info));
  });
}

bool logEnabled(LogLevel level) { return static_cast<int>(level) >= currentLevel.load(std::memory_order_relaxed); }

void logAt(LogLevel level, std::string_view message) {
  if (!logEnabled(level)) return;
  std::string line = label(level);
  line.append(message);
  logLine(line);
}

}  // namespace tavrin::forward
