// The sections the server and client documents share: `auth` and `log`.
#pragma once

#include <string>

#include "core/error.hpp"
#include "engines/common/options.hpp"

namespace tavrin::forward {

struct AuthConfig {
  std::string method = "token";  // the only method: a shared token, proven and never sent
  std::string token;             // required, non-empty
  // additionalScopes: with these, every heartbeat / work connection carries its own proof too.
  bool heartBeats = false;
  bool newWorkConns = false;

  bool operator==(const AuthConfig&) const = default;
};

struct LogConfig {
  std::string to = "console";  // the process log; the engine keeps no log files
  std::string level = "info";  // trace, debug, info, warn or error

  bool operator==(const LogConfig&) const = default;
};

// Reads both sections of a document, each completed with its defaults and checked.
Result<void> readAuthAndLog(const engines::OptionObject& doc, AuthConfig& auth, LogConfig& log);

}  // namespace tavrin::forward
