#include "engines/forward/options/common.hpp"

#include "engines/common/log.hpp"
#include "engines/forward/options/fields.hpp"

namespace tavrin::forward {

using namespace fields;

namespace {

Result<AuthConfig> readAuth(const json::Object& doc) {
  auto obj = strictObject(member(doc, "auth"), "auth", {"method", "token", "additionalScopes"});
  if (!obj) return fail(obj.error());
  AuthConfig auth;
  std::vector<std::string> scopes;
  for (auto r : {readText(**obj, "auth", "method", auth.method), readText(**obj, "auth", "token", auth.token),
                 readTextList(**obj, "auth", "additionalScopes", scopes)}) {
    if (!r) return fail(r.error());
  }
  if (auth.method != "token") return fail(refuse("auth.method", "must be \"token\""));
  // An empty token would let anyone log in.
  if (auth.token.empty()) return fail(refuse("auth.token", "must not be empty"));
  for (const std::string& scope : scopes) {
    if (scope == "HeartBeats") {
      auth.heartBeats = true;
    } else if (scope == "NewWorkConns") {
      auth.newWorkConns = true;
    } else {
      return fail(refuse("auth.additionalScopes", "unknown scope \"" + scope + "\" (known: HeartBeats, NewWorkConns)"));
    }
  }
  return auth;
}

Result<LogConfig> readLog(const json::Object& doc) {
  auto obj = strictObject(member(doc, "log"), "log", {"to", "level"});
  if (!obj) return fail(obj.error());
  LogConfig log;
  for (auto r : {readText(**obj, "log", "to", log.to), readText(**obj, "log", "level", log.level)}) {
    if (!r) return fail(r.error());
  }
  if (log.to != "console") return fail(refuse("log.to", "must be \"console\""));
  if (!engines::parseLevel(log.level)) {
    return fail(refuse("log.level", "must be one of trace, debug, info, warn, error"));
  }
  return log;
}

}  // namespace

Result<void> readAuthAndLog(const json::Object& doc, AuthConfig& auth, LogConfig& log) {
  auto a = readAuth(doc);
  if (!a) return fail(a.error());
  auto l = readLog(doc);
  if (!l) return fail(l.error());
  auth = std::move(*a);
  log = std::move(*l);
  return {};
}

}  // namespace tavrin::forward
