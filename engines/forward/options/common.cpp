/*
 * Reads and checks the auth and log sections for both document readers. Each section is built in a
 * local struct that starts from its defaults, and the caller's structs are assigned only when both
 * sections are good. A failure in either therefore leaves both outputs unchanged.
 */
#include "engines/forward/options/common.hpp"

#include "engines/common/log.hpp"

namespace tavrin::forward {

using engines::OptionObject;
using engines::pathError;

namespace {

Result<AuthConfig> readAuth(const OptionObject& doc) {
  auto obj = doc.child("auth", {"method", "token", "additionalScopes"});
  if (!obj) return fail(obj.error());
  AuthConfig auth;
  // The names stay local: AuthConfig keeps only a flag for each known scope. Matching is
  // case-sensitive, and a repeated name just sets its flag again.
  std::vector<std::string> scopes;
  for (auto r : {obj->string("method", auth.method), obj->string("token", auth.token),
                 obj->strings("additionalScopes", scopes)}) {
    if (!r) return fail(r.error());
  }
  if (auth.method != "token") return fail(pathError("auth.method", "must be \"token\""));
  // An empty token would let anyone log in.
  if (auth.token.empty()) return fail(pathError("auth.token", "must not be empty"));
  for (const std::string& scope : scopes) {
    if (scope == "HeartBeats") {
      auth.heartBeats = true;
    } else if (scope == "NewWorkConns") {
      auth.newWorkConns = true;
    } else {
      return fail(
          pathError("auth.additionalScopes", "unknown scope \"" + scope + "\" (known: HeartBeats, NewWorkConns)"));
    }
  }
  return auth;
}

Result<LogConfig> readLog(const OptionObject& doc) {
  auto obj = doc.child("log", {"to", "level"});
  if (!obj) return fail(obj.error());
  LogConfig log;
  for (auto r : {obj->string("to", log.to), obj->string("level", log.level)}) {
    if (!r) return fail(r.error());
  }
  if (log.to != "console") return fail(pathError("log.to", "must be \"console\""));
  // The parsed level is used only as a test; the config keeps the text, which is parsed again when
  // a log is set up.
  if (!engines::parseLevel(log.level)) {
    return fail(pathError("log.level", "must be one of trace, debug, info, warn, error"));
  }
  return log;
}

}  // namespace

Result<void> readAuthAndLog(const OptionObject& doc, AuthConfig& auth, LogConfig& log) {
  auto a = readAuth(doc);
  if (!a) return fail(a.error());
  auto l = readLog(doc);
  if (!l) return fail(l.error());
  auth = std::move(*a);
  log = std::move(*l);
  return {};
}

}  // namespace tavrin::forward
