// The engine's log: lines go to the process log (core logLine) when their level is at or above
// the level set once per process. No line ever carries the token or a proof.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::forward {

enum class LogLevel { trace, debug, info, warn, error };

std::optional<LogLevel> parseLogLevel(std::string_view name);

// Sets the engine's level for the life of the process: the first call wins, later calls change
// nothing. Before any call the level is info. An unknown name counts as info.
void setupLogging(std::string_view level);

bool logEnabled(LogLevel level);
void logAt(LogLevel level, std::string_view message);

}  // namespace tavrin::forward
