// The desktop child's endpoints: the launcher proves itself with the owner token of desktop.json,
// the browser trades a one-time launch token for a session, and the tray asks for a summary or a stop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "manager/auth/admin.hpp"
#include "manager/http/http_message.hpp"
#include "manager/route_table.hpp"
#include "store/store.hpp"

namespace tavrin {

// The desktop child's tokens: a one-time launch token valid 60 seconds and the owner token.
struct DesktopLaunch {
  static constexpr double kLaunchSeconds = 60;
  std::mutex mu;
  std::string token;
  std::string ownerToken;
  double expires = 0;
};

class DesktopEndpoints {
 public:
  DesktopEndpoints(Store& store, Admin& admin, Clock now, std::string version);

  // Desktop mode: new tokens, the holder installed and desktop.json written; `page` is the
  // address of the desktop page on this manager.
  Result<void> prepare(std::string page);
  bool running() const { return launch_.load() != nullptr; }
  // What the stop runs once its answer is written.
  void setStop(std::function<void()> stop) { stop_ = std::move(stop); }

  // Desktop mode and a loopback peer: what the token endpoints need before any token is looked at.
  Result<void> tokenGuard(const Request& request) const;
  Result<Response> open(const RouteCall& call);
  // The administrator session the launch token of the body is traded for, once.
  Result<SessionToken> login(const json::Object& body);
  Result<Response> control(const RouteCall& call);
  // Everything else under the desktop path, past the session check.
  Result<Response> request(const RouteCall& call);

 private:
  Result<void> writeRecord(const std::string& launchToken) const;
  json::Object summary() const;
  Response stopAfterAnswer(Response answer) const;

  Store& store_;
  Admin& admin_;
  Clock now_;
  const std::string version_;
  std::string page_;
  std::unique_ptr<DesktopLaunch> holder_;
  std::atomic<DesktopLaunch*> launch_{nullptr};
  std::function<void()> stop_;
};

}  // namespace tavrin
