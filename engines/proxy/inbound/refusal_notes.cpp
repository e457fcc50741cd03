#include "engines/proxy/inbound/refusal_notes.hpp"

namespace tavrin::proxy {

bool RefusalNotes::due(const std::string& user, const std::string& kind, Clock::time_point now) {
  std::lock_guard<std::mutex> hold(mu_);
  auto [it, fresh] = last_.try_emplace({user, kind}, now);
  if (fresh) return true;
  if (now - it->second < every_) return false;
  it->second = now;
  return true;
}

void RefusalNotes::report(const engines::EngineLog& log, const std::string& where, const std::string& user, const std::string& kind) {
  if (!due(user, kind)) return;
  log.warn(where + ": user \"" + user + "\" asked for " + kind + ", which this inbound does not serve; refused (said once a minute)");
}

}  // namespace tavrin::proxy
