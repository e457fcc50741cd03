/*
 * Drops messages below a numeric threshold and passes the others, prefixed with their level, to
 * the process log as one line.
 */
#include "engines/proxy/log.hpp"

#include <string>

#include "core/log.hpp"

namespace tavrin::proxy {
namespace {

// These numbers must follow the order of Level, since enabled compares the two: "warn" gives 3,
// which lets warn and error through.
int rank(std::string_view level) {
  if (level == "trace") return 0;
  if (level == "debug") return 1;
  if (level == "info") return 2;
  if (level == "warn") return 3;
  if (level == "error") return 4;
  // 5 is above error's 4, so an unrecognised name silences the log too.
  return 5;  // fatal and panic: nothing the engine writes is that grave
}

const char* label(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "";
}

}  // namespace

EngineLog::EngineLog(const LogOptions& options) : threshold_(options.disabled ? 99 : rank(options.level)) {}

bool EngineLog::enabled(Level level) const { return static_cast<int>(level) >= threshold_; }

void EngineLog::write(Level level, std::string_view message) const {
  if (!enabled(level)) return;
  std::string line = label(level);
  line += " proxy: ";
  line += message;
  logLine(line);
}

}  // namespace tavrin::proxy
