#include "runtime/runtime.hpp"

#include <thread>

#include "core/clock.hpp"
#include "engine_plan/engine_options.hpp"
#include "engine_plan/plan_values.hpp"
#include "render/redact.hpp"
#include "runtime/engine_components.hpp"
#include "runtime/socks_probe.hpp"

namespace tavrin {
namespace {

constexpr int socksAttempts = 30;

}  // namespace

Runtime::Runtime(Role side) : role(side) {
  state = {{"sing-box", ComponentState::inactive}, {forwardKey(), ComponentState::inactive}};
}

Runtime::~Runtime() {
  std::lock_guard lock(mu);
  stopLocked();
}

std::string Runtime::forwardKey() const { return role == Role::relay ? "frps" : "frpc"; }

void Runtime::setOnChange(ChangeListener listener) {
  std::lock_guard lock(mu);
  onChange = std::move(listener);
}

std::map<std::string, std::string> Runtime::Components() {
  std::lock_guard lock(mu);
  return stateTextLocked();
}

Result<void> Runtime::Restart(const json::Object&, const Plan& plan) {
  std::lock_guard lock(mu);
  stopLocked();
  auto started = startLocked(plan);
  if (!started) {
    stopLocked();
    setAllLocked(ComponentState::failed);
    revision.reset();
    logRedacted(std::string(roleName(role)) + " runtime failed to start: " + started.error().text(), plan.secrets());
  } else {
    revision = plan.revision;
    std::unique_lock reading(readMu);
    startedMs = unixMillis();
    target = ProxyTarget{proxyAddress(plan), serverName(plan), true, adopt};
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

ProxyTarget Runtime::proxyTarget() {
  std::lock_guard lock(mu);
  return target;
}

TrafficReading Runtime::traffic() const {
  std::shared_lock lock(readMu);
  TrafficReading reading;
  if (!startedMs) return reading;
  reading.sinceMs = startedMs;
  for (const auto& component : running) component->readTraffic(reading);
  return reading;
}

void Runtime::markFailed() {
  std::lock_guard lock(mu);
  setAllLocked(ComponentState::failed);
  notifyLocked();
}

std::map<std::string, std::string> Runtime::stateTextLocked() const {
  std::map<std::string, std::string> text;
  for (const auto& [key, value] : state) text.emplace(key, stateText(value));
  return text;
}

void Runtime::notifyLocked() {
  if (onChange) onChange(revision ? *revision : json::Value(), stateTextLocked());
}

void Runtime::setAllLocked(ComponentState value) {
  for (auto& [key, current] : state) current = value;
}

Result<void> Runtime::runLocked(std::unique_ptr<Component> component) {
  {
    std::unique_lock reading(readMu);
    running.push_back(std::move(component));
  }
  return running.back()->start();
}

Result<void> Runtime::startLocked(const Plan& plan) {
  if (!plan.engines) return failPlain("sing-box: the plan holds no engine options");
  if (auto started = startProxyLocked(plan); !started) return fail(started.error().wrap("sing-box"));
  state["sing-box"] = ComponentState::active;
  return role == Role::relay ? startServersLocked(plan) : startClientLocked(plan);
}

Result<void> Runtime::startProxyLocked(const Plan& plan) {
  const int attempts = role == Role::connector ? 3 : 1;
  Result<void> started;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // The plan's fixed pause between attempts, which gives a port a moment to come free.
    if (attempt > 0) std::this_thread::sleep_for(plan.retry);
    auto proxy = proxyComponent(plan.engines->proxy);
    if (!proxy) {
      started = fail(proxy.error());
      continue;
    }
    started = runLocked(std::move(proxy->component));
    if (started) {
      adopt = std::move(proxy->adopt);
      return started;
    }
    stopLocked();  // only the proxy engine runs yet
  }
  return started;
}

Result<void> Runtime::startServersLocked(const Plan& plan) {
  const EngineOptions& engines = *plan.engines;
  std::vector<forward::ServerConfig> servers = engines.frpServers;
  if (servers.empty()) {
    if (!engines.server) return failPlain("frps config: the plan holds no forwarding server options");
    servers.push_back(*engines.server);
  }
  for (const forward::ServerConfig& config : servers) {
    auto server = serverComponent(config);
    if (!server) return fail(server.error().wrap("frps"));
    if (auto started = runLocked(std::move(*server)); !started) return fail(started.error().wrap("frps"));
  }
  state["frps"] = ComponentState::active;
  return {};
}

Result<void> Runtime::startClientLocked(const Plan& plan) {
  if (!plan.engines->client) return failPlain("frpc config: the plan holds no forwarding client options");
  if (auto ready = waitSOCKS(socksPort(plan), socksAttempts); !ready) return ready;
  auto client = clientComponent(*plan.engines->client);
  if (!client) return fail(client.error().wrap("frpc"));
  if (auto started = runLocked(std::move(*client)); !started) return fail(started.error().wrap("frpc"));
  state["frpc"] = ComponentState::active;
  return {};
}

void Runtime::stopLocked() {
  {
    std::unique_lock reading(readMu);
    startedMs.reset();
  }
  while (!running.empty()) {
    running.back()->close();  // a reading meanwhile finds no `since` and reads nothing
    std::unique_lock reading(readMu);
    running.pop_back();
  }
  target.running = false;
  target.adopt = nullptr;
  adopt = nullptr;
  setAllLocked(ComponentState::inactive);
}

}  // namespace tavrin
