// Which refusals of requests the inbound does not serve are due a log line: one per user and kind
// a minute, so an app set up for something we do not serve shows in the log without a line per
// attempt; and one per client address a minute for a user id no user has (an app with an old
// link, or someone guessing). Any reactor's thread may ask.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "engines/common/log.hpp"

namespace tavrin::proxy {

class RefusalNotes {
 public:
  using Clock = std::chrono::steady_clock;

  // Addresses are many: at most `mostKept` notes are held, those whose period is over given up
  // first; while that many are within their period, a new one stays quiet.
  explicit RefusalNotes(Clock::duration every = std::chrono::minutes(1), std::size_t mostKept = 4096)
      : every_(every), mostKept_(mostKept) {}

  // True when no line for this user (or address) and kind was due within the last period.
  bool due(const std::string& user, const std::string& kind, Clock::time_point now = Clock::now());
  // Writes the line for a refusal at `where` (the inbound's path) when one is due.
  void report(const engines::EngineLog& log, const std::string& where, const std::string& user, const std::string& kind);
  // Writes the line for a known user refused for being outside its bounds (`why`: "is off").
  void reportOutOfBounds(const engines::EngineLog& log, const std::string& where, const std::string& user, std::string_view why);
  // Writes the line for a user id no user has, from `address`, when one is due.
  void reportUnknownUser(const engines::EngineLog& log, const std::string& where, const std::string& address);

 private:
  const Clock::duration every_;
  const std::size_t mostKept_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Clock::time_point> last_;  // users (or addresses) x kinds: at most mostKept_
};

}  // namespace tavrin::proxy
