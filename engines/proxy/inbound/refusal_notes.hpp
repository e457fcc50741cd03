// Which refusals of requests the inbound does not serve are due a log line: one per user and kind
// a minute, so an app set up for something we do not serve shows in the log without a line per
// attempt. Any reactor's thread may ask.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "engines/common/log.hpp"

namespace tavrin::proxy {

class RefusalNotes {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RefusalNotes(Clock::duration every = std::chrono::minutes(1)) : every_(every) {}

  // True when no line for this user and kind was due within the last period.
  bool due(const std::string& user, const std::string& kind, Clock::time_point now = Clock::now());
  // Writes the line for a refusal at `where` (the inbound's path) when one is due.
  void report(const engines::EngineLog& log, const std::string& where, const std::string& user, const std::string& kind);

 private:
  const Clock::duration every_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Clock::time_point> last_;  // users x kinds: bounded
};

}  // namespace tavrin::proxy
