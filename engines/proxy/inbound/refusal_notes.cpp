/*
 * Limits how often a refusal reaches the log: the three report methods pass a pair of strings to
 * due, which remembers under the mutex when that pair last got its line, and write only when it
 * says yes.
 */
#include "engines/proxy/inbound/refusal_notes.hpp"

namespace tavrin::proxy {

bool RefusalNotes::due(const std::string& user, const std::string& kind, Clock::time_point now) {
  std::lock_guard<std::mutex> hold(mu_);
  // Only a new pair meets the cap; one already held is still judged by its own time when the map
  // is full.
  if (last_.size() >= mostKept_ && !last_.contains({user, kind})) {
    std::erase_if(last_, [&](const auto& note) { return now - note.second >= every_; });
    if (last_.size() >= mostKept_) return false;
  }
  auto [it, fresh] = last_.try_emplace({user, kind}, now);
  if (fresh) return true;
  if (now - it->second < every_) return false;
  // The time moves only when a line is due: with a period of a minute, a line at 0 s keeps 59 s
  // quiet, and 60 s is due again.
  it->second = now;
  return true;
}

void RefusalNotes::report(const engines::EngineLog& log, const std::string& where, const std::string& user, const std::string& kind) {
  if (!due(user, kind)) return;
  log.warn(where + ": user \"" + user + "\" asked for " + kind + ", which this inbound does not serve; refused (said once a minute)");
}

}  // namespace tavrin::proxy

namespace tavrin::proxy {

void RefusalNotes::reportOutOfBounds(const engines::EngineLog& log, const std::string& where, const std::string& user,
                                     std::string_view why) {
  if (!due(user, std::string(why))) return;
  log.warn(where + ": user \"" + user + "\" " + std::string(why) + "; refused (said once a minute)");
}

void RefusalNotes::reportUnknownUser(const engines::EngineLog& log, const std::string& where, const std::string& address) {
  if (!due(address, "unknown user")) return;
  log.warn(where + ": a client at " + address + " offered a user id that no user has; dropped (said once a minute per address)");
}

}  // namespace tavrin::proxy
