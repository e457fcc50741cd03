#include "runtime/runtime.hpp"

#include <chrono>
#include <thread>

#include "render/plan_check.hpp"
#include "render/redact.hpp"
#include "runtime/socks_probe.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr auto clientStopWait = 5s;
// Gives the remote ports of a closed server time to be released before a new server binds them.
constexpr auto serverStopPause = 200ms;
constexpr int socksAttempts = 30;

}  // namespace

Runtime::Runtime(std::string roleName) : role(std::move(roleName)) {
  state = {{"sing-box", "inactive"}, {forwardKey(), "inactive"}};
}

Runtime::~Runtime() {
  std::lock_guard lock(mu);
  stopLocked();
}

std::string Runtime::forwardKey() const { return role == "relay" ? "frps" : "frpc"; }

void Runtime::setOnChange(ChangeListener listener) {
  std::lock_guard lock(mu);
  onChange = std::move(listener);
}

std::map<std::string, std::string> Runtime::Components() {
  std::lock_guard lock(mu);
  return state;
}

Result<void> Runtime::Restart(const json::Object&, const Plan& plan) {
  std::lock_guard lock(mu);
  stopLocked();
  auto started = startLocked(plan);
  if (!started) {
    stopLocked();
    setAllLocked("failed");
    revision.reset();
    logRedacted(role + " runtime failed to start: " + started.error().text(), plan.secrets());
  } else {
    revision = plan.Revision;
    proxyAddress = plan.ProxyAddress;
    serverName = plan.ServerName;
  }
  notifyLocked();
  return started;
}

Result<void> Runtime::Stop() {
  std::lock_guard lock(mu);
  stopLocked();
  revision.reset();
  notifyLocked();
  return {};
}

Runtime::ProxyTarget Runtime::proxyTarget() {
  std::lock_guard lock(mu);
  return ProxyTarget{proxyAddress, serverName, box != nullptr};
}

void Runtime::markFailed() {
  std::lock_guard lock(mu);
  setAllLocked("failed");
  notifyLocked();
}

void Runtime::notifyLocked() {
  if (onChange) onChange(revision ? *revision : json::Value(), state);
}

void Runtime::setAllLocked(const std::string& text) {
  for (auto& [key, value] : state) value = text;
}

Result<void> Runtime::startLocked(const Plan& plan) {
  const int attempts = role == "connector" ? 3 : 1;
  Result<void> boxStarted;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(plan.Retry);
    boxStarted = startBoxLocked(plan);
    if (boxStarted) break;
  }
  if (!boxStarted) return fail(boxStarted.error().wrap("sing-box"));
  state["sing-box"] = "active";
  return role == "relay" ? startServersLocked(plan) : startClientLocked(plan);
}

Result<void> Runtime::startBoxLocked(const Plan& plan) {
  auto options = singBoxOptions(plan.SingBox);
  if (!options) return fail(options.error());
  auto engine = proxy::Engine::create(std::move(*options));
  if (!engine) return fail(engine.error());
  if (auto started = (*engine)->start(); !started) {
    (*engine)->close();
    return started;
  }
  box = std::move(*engine);
  return {};
}

Result<void> Runtime::startServersLocked(const Plan& plan) {
  std::vector<std::string> documents = plan.FRPServers;
  if (documents.empty()) documents.push_back(plan.FRP);
  for (const std::string& document : documents) {
    auto config = frpServerConfig(document);
    if (!config) return fail(config.error().wrap("frps config"));
    auto server = forward::Server::create(std::move(*config));
    if (!server) return fail(server.error().wrap("frps"));
    // Recorded before it runs, so that a failure further on tears it down with the rest.
    forward::Server& recorded = frps ? extraFRPS.emplace_back(std::move(*server)) : frps.emplace(std::move(*server));
    if (auto started = recorded.start(); !started) return fail(started.error().wrap("frps"));
  }
  state["frps"] = "active";
  return {};
}

Result<void> Runtime::startClientLocked(const Plan& plan) {
  if (auto ready = waitSOCKS(static_cast<std::uint16_t>(plan.SocksPort), socksAttempts); !ready) return ready;
  auto document = frpClientConfig(plan.FRP);
  if (!document) return fail(document.error().wrap("frpc config"));
  auto client = forward::Client::create(std::move(document->config), std::move(document->proxies));
  if (!client) return fail(client.error().wrap("frpc"));
  frpc = std::make_shared<forward::Client>(std::move(*client));
  frpcDone = {};
  frpc->start();
  state["frpc"] = "active";
  return {};
}

void Runtime::stopClientLocked() {
  if (!frpc) return;
  // The close runs on its own thread so that a client that does not end delays a stop by a
  // bounded time; such a client is then left to finish on its own.
  std::promise<void> closed;
  frpcDone = closed.get_future().share();
  std::thread([client = std::move(frpc), closed = std::move(closed)]() mutable {
    client->close();
    closed.set_value();
  }).detach();
  frpcDone.wait_for(clientStopWait);
  frpc.reset();
  frpcDone = {};
}

void Runtime::stopLocked() {
  stopClientLocked();
  for (forward::Server& server : extraFRPS) server.close();
  extraFRPS.clear();
  if (frps) {
    frps->close();
    frps.reset();
    std::this_thread::sleep_for(serverStopPause);
  }
  if (box) {
    box->close();
    box.reset();
  }
  setAllLocked("inactive");
}

}  // namespace tavrin
