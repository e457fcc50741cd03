#include "engines/common/log.hpp"

#include "core/log.hpp"

namespace tavrin::engines {
namespace {

const char* label(Level level) {
  switch (level) {
    case Level::trace: return "TRACE ";
    case Level::debug: return "DEBUG ";
    case Level::info: return "INFO ";
    case Level::warn: return "WARN ";
    case Level::notice: return "NOTICE ";
    case Level::error: return "ERROR ";
  }
  return "";
}

}  // namespace

std::optional<Level> parseLevel(std::string_view name) {
  if (name == "trace") return Level::trace;
  if (name == "debug") return Level::debug;
  if (name == "info") return Level::info;
  if (name == "warn") return Level::warn;
  if (name == "error") return Level::error;
  return std::nullopt;
}

EngineLog::EngineLog(std::optional<Level> threshold, std::string prefix) : prefix_(std::move(prefix)) {
  setThreshold(threshold);
}

void EngineLog::setThreshold(std::optional<Level> threshold) {
  threshold_.store(threshold ? static_cast<int>(*threshold) : off, std::memory_order_relaxed);
}

void EngineLog::write(Level level, std::string_view message) const {
  if (!enabled(level)) return;
  std::string line = label(level);
  line += prefix_;
  line += ": ";
  line += message;
  logLine(line);
}

}  // namespace tavrin::engines
