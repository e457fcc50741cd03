// The desktop child's endpoints: the launcher proves itself with the owner token of desktop.json,
// the browser trades a one-time launch token for a session, and the tray asks for a summary or a stop.
#include <algorithm>

#include "core/durable.hpp"
#include "core/ip.hpp"
#include "core/tokens.hpp"
#include "manager/credentials.hpp"
#include "manager/manager_handler.hpp"

namespace tavrin {
namespace {

constexpr std::size_t kTokenBytes = 32;

Error desktopNotRunning() { return Error::config("notFound", "Desktop mode is not running.", 404); }
Error localAccessRequired() { return Error::config("originDenied", "Local access required.", 403); }
Error launchAuthorizationRequired() {
  return Error::config("authenticationRequired", "Local launch authorization required.", 401);
}

// False for a peer address that cannot be parsed, so an unreadable peer is refused like a remote
// one.
bool loopbackPeer(const Request& request) {
  auto peer = parseIP(request.peerHost);
  return peer && peer->unmapped().isLoopback();
}

// The empty view stands for both a missing token and one of another JSON type, which lets the
// callers go straight to the comparison. The view borrows from body.
std::string_view bodyToken(const json::Object& body) {
  auto it = body.find("token");
  return it != body.end() && it->second.isString() ? std::string_view(*it->second.string()) : std::string_view{};
}

json::Object versionOnly(const std::string& version) { return json::Object{{"version", version}}; }

}  // namespace

// Starts desktop mode. The recorded address is built from scheme_ and port_, so both must hold
// their final values before this runs. If the write fails, the error is returned but the tokens
// are already installed.
Result<void> ManagerHandler::prepareDesktop() {
  auto holder = std::make_unique<DesktopLaunch>();
  holder->token = tokenURLSafe(kTokenBytes);
  holder->ownerToken = tokenURLSafe(kTokenBytes);
  holder->expires = now_() + DesktopLaunch::kLaunchSeconds;
  DesktopLaunch* installed = holder.get();
  desktopHolder_ = std::move(holder);
  // Requests reach the holder through this pointer, so it is stored only once the token, owner
  // token and expiry are complete.
  desktop_.store(installed);
  return writeDesktopRecord(installed->token);
}

// Must not lock the launch mutex, since desktopLogin already holds it when calling here. The owner
// token is written again each time because the whole record is replaced.
Result<void> ManagerHandler::writeDesktopRecord(const std::string& launchToken) const {
  DesktopLaunch* desktop = desktop_.load();
  std::string url = scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/desktop";
  if (!launchToken.empty()) url += "#launch=" + launchToken;
  return atomicWrite(store_.File("desktop.json"),
                     json::Object{{"ownerToken", desktop ? desktop->ownerToken : ""}, {"url", std::move(url)}});
}

// Desktop mode, and a loopback peer: checked before any token is looked at.
Result<void> ManagerHandler::localTokenGuard(const Request& request) const {
  if (!desktopMode()) return fail(desktopNotRunning());
  if (!loopbackPeer(request)) return fail(localAccessRequired());
  return {};
}

// Gives the holder of the owner token a new launch token. It relies on localTokenGuard having
// passed, since desktop_ is null outside desktop mode.
Result<Response> ManagerHandler::desktopOpen(const RouteCall& call) {
  DesktopLaunch* desktop = desktop_.load();
  std::lock_guard lock(desktop->mu);
  if (!equalConstantTime(bodyToken(call.body), desktop->ownerToken)) return fail(launchAuthorizationRequired());
  // The earlier launch token stops working here, even if its 60 seconds are not over.
  desktop->token = tokenURLSafe(kTokenBytes);
  desktop->expires = now_() + DesktopLaunch::kLaunchSeconds;
  return reply(call.writer, 200, json::Object{{"token", desktop->token}});
}

// Trades the launch token for a session, handing the session id over in a cookie and the CSRF
// token in the body.
Result<Response> ManagerHandler::desktopLogin(const RouteCall& call) {
  DesktopLaunch* desktop = desktop_.load();
  std::lock_guard lock(desktop->mu);
  // A used token is an empty string, which would match a request without a token, so emptiness is
  // ruled out before comparing.
  const bool live = !desktop->token.empty() && now_() <= desktop->expires;
  if (!live || !equalConstantTime(bodyToken(call.body), desktop->token)) {
    return failConfig("authenticationRequired", "Sign in with your local administrator password.", 401);
  }
  // Spending the token before the session exists, and under the lock, keeps it to one sign-in when
  // two requests arrive together.
  desktop->token.clear();
  // The page is open by now; a record that cannot be rewritten only keeps an address that no
  // longer signs anyone in.
  (void)writeDesktopRecord("");
  SessionToken session = admin_.createSession();
  return reply(call.writer, 200, sessionAnswer(session.csrf), {{"Set-Cookie", sessionCookie(session.id)}});
}

Result<Response> ManagerHandler::desktopControl(const RouteCall& call) {
  DesktopLaunch* desktop = desktop_.load();
  {
    // Held only to check the owner token, so building the summary never delays a sign-in.
    std::lock_guard lock(desktop->mu);
    if (!equalConstantTime(bodyToken(call.body), desktop->ownerToken)) return fail(launchAuthorizationRequired());
  }
  auto action = call.body.find("action");
  // A missing action leaves the pointer null and falls through to the 400 below, as an unknown
  // name does.
  const std::string* name = action == call.body.end() ? nullptr : action->second.string();
  if (name != nullptr && *name == "status") return reply(call.writer, 200, desktopSummary());
  if (name != nullptr && *name == "stop") return stopAfterAnswer(reply(call.writer, 200, json::Object{}));
  return failConfig("invalidRequest", "Unknown desktop operation.", 400);
}

// Routes by the exact target, so a path with a query string ends in the 404. Any method other than
// POST can read the version.
Result<Response> ManagerHandler::desktopRequest(const RouteCall& call) {
  if (!desktopMode()) return fail(desktopNotRunning());
  const Request& request = call.request;
  const bool isPost = request.method == "POST";
  if (!isPost && request.target == "/api/desktop") return reply(call.writer, 200, versionOnly(version_));
  if (isPost && request.target == "/api/desktop/stop") {
    // Stopping is limited to the same machine, while reading the version above is open to remote
    // peers as well.
    if (!loopbackPeer(request)) return fail(localAccessRequired());
    return stopAfterAnswer(reply(call.writer, 200, json::Object{}));
  }
  return failConfig("notFound", "Unknown desktop operation.", 404);
}

// Folds the component states into one word. With "sing-box" active and "frps" absent the result is
// "unconfigured"; both must be active for "ready", and no component may have failed.
json::Object ManagerHandler::desktopSummary() const {
  std::map<std::string, std::string> components;
  if (Controller* controller = store_.controller()) components = controller->Components();
  auto stateOf = [&](const std::string& key) {
    auto it = components.find(key);
    return it == components.end() ? std::string() : it->second;
  };
  std::string state = "unconfigured";
  if (std::ranges::any_of(components, [](const auto& c) { return c.second == "failed"; })) {
    state = "error";
  } else if (stateOf("sing-box") == "active" && stateOf("frps") == "active") {
    state = "ready";
  }
  json::Object summary = versionOnly(version_);
  summary["state"] = state;
  return summary;
}

// Hands stop_ to the answer as its follow-up step; calling it here would begin the stop before the
// answer was written.
Response ManagerHandler::stopAfterAnswer(Response answer) const {
  answer.afterWrite = stop_;
  return answer;
}

}  // namespace tavrin
