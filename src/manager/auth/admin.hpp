// The one administrator credential of a state directory and the signed-in sessions of its manager.
// Before a password exists, a short-lived bootstrap token written into the private state directory
// lets the operator sign in and set one. Sessions live in memory only and never outlast 30 minutes.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavrin {

// Seconds since the Unix epoch with a sub-second fraction.
using Clock = std::function<double()>;
double wallClock();

struct SessionToken {
  std::string id;
  std::string csrf;
};

struct SessionInfo {
  std::string csrf;
  double expiresAt;
};

class Admin {
 public:
  static constexpr double kSessionSeconds = 1800;
  static constexpr double kBootstrapSeconds = 900;
  static constexpr double kFailureWindowSeconds = 60;
  static constexpr std::size_t kFailureLimit = 8;

  explicit Admin(std::string dir, Clock now = wallClock);
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  // Makes sure a usable bootstrap token exists while no password is set; with force, always
  // writes a new one. Runs before requests are served and takes no lock.
  Result<void> bootstrap(bool force);

  // Signs in with the password or a live bootstrap token; `client` keys the failure counter.
  Result<SessionToken> authenticate(const json::Value& password, std::string_view client);

  // The CSRF token and expiry of a live session; use does not extend it.
  Result<SessionInfo> session(std::string_view id);
  void logout(std::string_view id);

  // Stores a new password digest, removes the bootstrap files and ends every session.
  Result<void> setPassword(const json::Value& password);

  // A new session of the full lifetime, for sign-ins that proved themselves another way.
  SessionToken createSession();

  std::string file(std::string_view name) const;

  // How many client addresses hold failures that may still count (bounded by the window).
  std::size_t clientsWithFailures();

 private:
  struct Session {
    std::string csrf;
    double expiresAt;
  };

  Result<bool> passwordMatches(const std::string& password, double t) const;
  // Whether bootstrap-token holds the token whose SHA-256 is `hash` (and a final line feed).
  bool tokenFileHolds(std::string_view hash) const;
  SessionToken insertSessionLocked(double t);
  std::vector<double> recentFailuresLocked(std::string_view client, double t);

  std::string dir_;
  Clock now_;
  std::mutex signInMu_;  // one sign-in at a time, taken before mu_
  std::mutex mu_;        // the session and failure tables, held only briefly
  std::map<std::string, Session, std::less<>> sessions_;
  std::unordered_map<std::string, std::vector<double>> failures_;
  double lastFailureSweep_ = 0;
};

}  // namespace tavrin
