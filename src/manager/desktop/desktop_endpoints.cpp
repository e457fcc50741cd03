/*
 * Lets a local launcher and its browser page sign in without the administrator password. prepare
 * creates a launch token and an owner token and records both in desktop.json; open trades the
 * owner token for a fresh launch token, and login spends a launch token on an administrator
 * session. control and request answer status and stop calls. The token methods use the installed
 * launch state directly, so prepare must have run and tokenGuard must have passed before them. The
 * mutex in that state guards the launch token and its expiry, which open and login change.
 */
#include "manager/desktop/desktop_endpoints.hpp"

#include <algorithm>

#include "core/durable.hpp"
#include "core/ip.hpp"
#include "core/tokens.hpp"
#include "manager/auth/credentials.hpp"

namespace tavrin {
namespace {

constexpr std::size_t kTokenBytes = 32;

Error desktopNotRunning() { return Error::config("notFound", "Desktop mode is not running.", 404); }
Error localAccessRequired() { return Error::config("originDenied", "Local access required.", 403); }
Error launchAuthorizationRequired() {
  return Error::config("authenticationRequired", "Local launch authorization required.", 401);
}

bool loopbackPeer(const Request& request) {
  auto peer = parseIP(request.peerHost);
  return peer && peer->unmapped().isLoopback();
}

// A missing or non-string token gives an empty view. Otherwise the view points into body, which
// must outlive it.
std::string_view bodyToken(const json::Object& body) {
  auto it = body.find("token");
  return it != body.end() && it->second.isString() ? std::string_view(*it->second.string()) : std::string_view{};
}

json::Object versionOnly(const std::string& version) { return json::Object{{"version", version}}; }

}  // namespace

DesktopEndpoints::DesktopEndpoints(Store& store, Admin& admin, Clock now, std::string version)
    : store_(store), admin_(admin), now_(std::move(now)), version_(std::move(version)) {}

Result<void> DesktopEndpoints::prepare(std::string page) {
  page_ = std::move(page);
  auto holder = std::make_unique<DesktopLaunch>();
  holder->token = tokenURLSafe(kTokenBytes);
  holder->ownerToken = tokenURLSafe(kTokenBytes);
  holder->expires = now_() + DesktopLaunch::kLaunchSeconds;
  DesktopLaunch* installed = holder.get();
  holder_ = std::move(holder);
  // Published last: running() turns true with this store, so the tokens and the expiry must be
  // filled in before it.
  launch_.store(installed);
  return writeRecord(installed->token);
}

// Takes no lock, because login calls it while holding the launch mutex, which is not recursive. An
// empty launchToken records the bare page address.
Result<void> DesktopEndpoints::writeRecord(const std::string& launchToken) const {
  DesktopLaunch* desktop = launch_.load();
  std::string url = page_;
  if (!launchToken.empty()) url += "#launch=" + launchToken;
  return atomicWrite(store_.dir().file("desktop.json"),
                     json::Object{{"ownerToken", desktop ? desktop->ownerToken : ""}, {"url", std::move(url)}});
}

Result<void> DesktopEndpoints::tokenGuard(const Request& request) const {
  if (!running()) return fail(desktopNotRunning());
  if (!loopbackPeer(request)) return fail(localAccessRequired());
  return {};
}

Result<Response> DesktopEndpoints::open(const RouteCall& call) {
  DesktopLaunch* desktop = launch_.load();
  std::lock_guard lock(desktop->mu);
  if (!equalConstantTime(bodyToken(call.body), desktop->ownerToken)) return fail(launchAuthorizationRequired());
  // Overwrites the previous launch token, so at most one works at a time. The new one travels in
  // the answer; desktop.json is not rewritten here.
  desktop->token = tokenURLSafe(kTokenBytes);
  desktop->expires = now_() + DesktopLaunch::kLaunchSeconds;
  return reply(call.writer, 200, json::Object{{"token", desktop->token}});
}

Result<SessionToken> DesktopEndpoints::login(const json::Object& body) {
  DesktopLaunch* desktop = launch_.load();
  std::lock_guard lock(desktop->mu);
  // The emptiness test matters: a spent token is blank and would equal the blank view of a body
  // without a token. The limit is inclusive, so a token made at 1000 works up to 1060.
  const bool live = !desktop->token.empty() && now_() <= desktop->expires;
  if (!live || !equalConstantTime(bodyToken(body), desktop->token)) {
    return failConfig("authenticationRequired", "Sign in with your local administrator password.", 401);
  }
  // Cleared under the lock, so of two requests carrying the same token only the first gets a
  // session.
  desktop->token.clear();
  // The page is open by now; a record that cannot be rewritten only keeps an address that no
  // longer signs anyone in.
  (void)writeRecord("");
  return admin_.createSession();
}

Result<Response> DesktopEndpoints::control(const RouteCall& call) {
  DesktopLaunch* desktop = launch_.load();
  {
    // The lock covers just the comparison; the summary and the answer are built after it is
    // released.
    std::lock_guard lock(desktop->mu);
    if (!equalConstantTime(bodyToken(call.body), desktop->ownerToken)) return fail(launchAuthorizationRequired());
  }
  auto action = call.body.find("action");
  const std::string* name = action == call.body.end() ? nullptr : action->second.string();
  if (name != nullptr && *name == "status") return reply(call.writer, 200, summary());
  if (name != nullptr && *name == "stop") return stopAfterAnswer(reply(call.writer, 200, json::Object{}));
  return failConfig("invalidRequest", "Unknown desktop operation.", 400);
}

Result<Response> DesktopEndpoints::request(const RouteCall& call) {
  if (!running()) return fail(desktopNotRunning());
  const Request& request = call.request;
  const bool isPost = request.method == "POST";
  if (!isPost && request.target == "/api/desktop") return reply(call.writer, 200, versionOnly(version_));
  if (isPost && request.target == "/api/desktop/stop") {
    if (!loopbackPeer(request)) return fail(localAccessRequired());
    return stopAfterAnswer(reply(call.writer, 200, json::Object{}));
  }
  return failConfig("notFound", "Unknown desktop operation.", 404);
}

json::Object DesktopEndpoints::summary() const {
  ComponentStates components;
  if (Controller* controller = store_.runState().controller()) components = controller->Components();
  auto stateOf = [&](Component component) {
    auto it = components.find(component);
    return it == components.end() ? std::string() : it->second;
  };
  std::string state = "unconfigured";
  // One failed component outranks the rest: a failed proxy beside an active forward server gives
  // "error". Without a controller the map is empty and the state stays "unconfigured".
  if (std::ranges::any_of(components, [](const auto& c) { return c.second == "failed"; })) {
    state = "error";
  } else if (stateOf(Component::proxy) == "active" && stateOf(Component::forwardServer) == "active") {
    state = "ready";
  }
  json::Object summary = versionOnly(version_);
  summary["state"] = state;
  return summary;
}

Response DesktopEndpoints::stopAfterAnswer(Response answer) const {
  // Attached rather than called, so the client can receive its 200 before the stop runs.
  answer.afterWrite = stop_;
  return answer;
}

}  // namespace tavrin
