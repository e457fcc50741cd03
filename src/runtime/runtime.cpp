/*
 * Runs one side's engines as an ordered list and moves them from one plan to the next. Reconfigure
 * holds `mu` throughout: prepareLocked first builds what must be remade, then changeLocked carries
 * out the steps, or restartLocked stops and starts the whole list when there are none. A failure
 * after preparation ends in stopLocked with the table set to failed and no revision. traffic() and
 * componentsNow() take only `readMu`, which is held for short updates and not while an engine
 * starts or closes.
 */
#include "runtime/runtime.hpp"

#include <thread>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "engine_plan/engine_options.hpp"
#include "engine_plan/plan_values.hpp"
#include "render/redact.hpp"
#include "runtime/engine_components.hpp"
#include "runtime/socks_probe.hpp"

namespace tavrin {
namespace {

// One second passes between tries, so a port that refuses at once costs about 29 seconds; the
// slowest case, two seconds a try, takes 30 * 2 + 29 = 89. `mu` is held all that time.
constexpr int socksAttempts = 30;

}  // namespace

Runtime::Runtime(Role side) : role(side) {
  // These keys decide which components the table reports: setAllLocked changes existing entries
  // and adds none.
  for (Component component : componentsOf(role)) state[component] = ComponentState::inactive;
  told = stateTextLocked();
}

Runtime::~Runtime() {
  std::lock_guard lock(mu);
  stopLocked();
}

void Runtime::setOnChange(ChangeListener listener) {
  std::lock_guard lock(mu);
  onChange = std::move(listener);
}

ComponentStates Runtime::Components() {
  std::lock_guard lock(mu);
  return stateTextLocked();
}

// A start or a way back to the last good revision: said here. An apply's caller says its own.
Result<void> Runtime::Restart(const json::Object& document, const Plan& plan) {
  auto changed = Reconfigure(document, plan);
  if (!changed) return fail(changed.error());
  logLine(std::string(roleName(role)) + " runtime runs revision " + encodeCompact(plan.revision, false).value_or("null") +
          ": " + std::to_string(changed->value_or(0)) + " open connection(s) cut");
  return {};
}

// Returns the number of connections cut. A failed prepareLocked returns early, with no state
// changed and the listener not called. Without a running revision, or with a plan that holds no
// engine options, preparation is skipped and restartLocked decides.
Result<std::optional<std::uint64_t>> Runtime::Reconfigure(const json::Object&, const Plan& plan) {
  std::lock_guard lock(mu);
  std::vector<Step> steps;
  if (revision && plan.engines) {
    auto prepared = prepareLocked(plan);
    // Nothing has changed yet: what ran before runs on.
    if (!prepared) {
      logRedacted(std::string(roleName(role)) + " runtime kept its running plan: " + prepared.error().text(), plan.secrets());
      return fail(prepared.error());
    }
    steps = std::move(*prepared);
  }
  auto cut = steps.empty() ? restartLocked(plan) : changeLocked(plan, steps);
  if (!cut) {
    stopLocked();
    // Must follow stopLocked, which sets every entry to inactive.
    setAllLocked(ComponentState::failed);
    revision.reset();
    logRedacted(std::string(roleName(role)) + " runtime failed to start: " + cut.error().text(), plan.secrets());
  } else {
    revision = plan.revision;
    // `adopt` is copied, not moved: after an in-place change to the proxy engine no new door is
    // made, and the next target is built from the same member again.
    target = ProxyTarget{proxyAddress(plan), serverName(plan), true, adopt};
  }
  notifyLocked();
  if (!cut) return fail(cut.error());
  return std::optional<std::uint64_t>(*cut);
}

// Pairs new options with running engines by index, so `next` must be built in the order
// startLocked starts them. Only the counts are compared: a relay with two servers runs three
// components, and a plan with three servers gives four, hence no steps and a full restart.
Result<std::vector<Runtime::Step>> Runtime::prepareLocked(const Plan& plan) {
  std::vector<ComponentOptions> next{plan.engines->proxy};
  if (role == Role::relay) {
    for (forward::ServerConfig& config : forwardServers(*plan.engines)) next.emplace_back(std::move(config));
  } else if (plan.engines->client) {
    next.emplace_back(*plan.engines->client);
  }
  // A plan that runs other components than the running one is run afresh.
  if (next.size() != running.size()) return std::vector<Step>{};
  std::vector<Step> steps(next.size());
  for (std::size_t i = 0; i < next.size(); ++i) {
    steps[i].inPlace = running[i]->prepareChange(next[i]);
    // Either the engine offers a change, which is not run until changeLocked calls it, or a
    // replacement is made here, unstarted, beside the one still running.
    if (steps[i].inPlace) continue;
    auto made = makeLocked(next[i]);
    if (!made) return fail(made.error());
    steps[i].remade = std::move(*made);
  }
  return steps;
}

Result<Runtime::Made> Runtime::makeLocked(const ComponentOptions& options) {
  if (const auto* proxy = std::get_if<proxy::Options>(&options)) {
    auto made = proxyComponent(*proxy);
    if (!made) return fail(made.error().wrap(componentKey(Component::proxy)));
    return Made{std::move(made->component), std::move(made->adopt)};
  }
  if (const auto* server = std::get_if<forward::ServerConfig>(&options)) {
    auto made = serverComponent(*server);
    if (!made) return fail(made.error().wrap(componentKey(Component::forwardServer)));
    return Made{std::move(*made), nullptr};
  }
  auto made = clientComponent(std::get<forward::ClientDocument>(options));
  if (!made) return fail(made.error().wrap(componentKey(Component::forwardClient)));
  return Made{std::move(*made), nullptr};
}

Result<std::uint64_t> Runtime::restartLocked(const Plan& plan) {
  std::uint64_t cut = 0;
  // Counted before stopLocked, which empties `running`.
  for (std::size_t i = 0; i < running.size(); ++i) cut += cutByClosingLocked(i, true);
  stopLocked();
  auto started = startLocked(plan);
  if (!started) return fail(started.error());
  std::unique_lock reading(readMu);
  startedMs = unixMillis();
  return cut;
}

Result<std::uint64_t> Runtime::changeLocked(const Plan& plan, std::vector<Step>& steps) {
  std::uint64_t cut = 0;
  for (Step& step : steps) {
    // In-place changes come first, while every engine still runs; each call returns the
    // connections it cut.
    if (step.inPlace) cut += (*step.inPlace)();
  }
  // Those made again go down in reverse start order and come up in start order, as in a restart.
  bool remade = false;
  for (std::size_t i = steps.size(); i-- > 0;) {
    if (!steps[i].remade) continue;
    remade = true;
    // `remade` stays engaged after the swap below, so steps[0] still tells whether the proxy
    // engine closes, whichever index is handled.
    cut += cutByClosingLocked(i, steps[0].remade.has_value());
    running[i]->close();
    std::unique_lock reading(readMu);
    // The closed engine moves into the step and lives until `steps` is destroyed; `running` keeps
    // its length and order, so the indexes stay valid for the start loop.
    std::swap(running[i], steps[i].remade->component);
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].remade) continue;
    // The forwarding client may reach the relay only through the proxy engine's SOCKS entry.
    if (i > 0 && role == Role::connector) {
      if (auto ready = waitSOCKS(socksPort(plan), socksAttempts); !ready) return fail(ready.error());
    }
    if (auto started = running[i]->start(); !started) {
      return fail(started.error().wrap(componentKey(i == 0 ? Component::proxy : forwardComponent(role))));
    }
    if (i == 0) adopt = std::move(steps[i].remade->adopt);
  }
  if (remade) {
    std::unique_lock reading(readMu);
    startedMs = unixMillis();
  }
  return cut;
}

// With five users on a relay's proxy engine, three of them reaching a forwarding server, closing
// both reports 5 and not 8; closing the server alone reports its 3.
std::uint64_t Runtime::cutByClosingLocked(std::size_t index, bool proxyCloses) const {
  // The relay's forwarding servers listen on loopback for the proxy engine's users: their user
  // connections are the proxy engine's, counted there when it closes too.
  if (role == Role::relay && index > 0 && proxyCloses) return 0;
  return running[index]->openConnections();
}

Result<void> Runtime::Stop() {
  std::lock_guard lock(mu);
  stopLocked();
  revision.reset();
  notifyLocked();
  return {};
}

// Takes `mu`, so unlike traffic() it waits for a restart under way.
ProxyTarget Runtime::proxyTarget() {
  std::lock_guard lock(mu);
  return target;
}

TrafficReading Runtime::traffic() const {
  std::shared_lock lock(readMu);
  TrafficReading reading;
  // During a full restart `startedMs` is empty from the start of stopLocked until every engine has
  // started, so a half-filled list is not read.
  if (!startedMs) return reading;
  reading.sinceMs = startedMs;
  for (const auto& component : running) component->readTraffic(reading);
  return reading;
}

// Changes the table only: the engines are not closed, and the listener gets the revision as it
// stands.
void Runtime::markFailed() {
  std::lock_guard lock(mu);
  setAllLocked(ComponentState::failed);
  notifyLocked();
}

ComponentStates Runtime::stateTextLocked() const {
  ComponentStates text;
  for (const auto& [key, value] : state) text.emplace(key, stateText(value));
  return text;
}

ComponentStates Runtime::componentsNow() const {
  std::shared_lock lock(readMu);
  return told;
}

void Runtime::notifyLocked() {
  {
    // `readMu` is released before the listener runs, so a slow listener does not hold up
    // componentsNow().
    std::unique_lock reading(readMu);
    told = stateTextLocked();
  }
  if (onChange) onChange(revision ? *revision : json::Value(), stateTextLocked());
}

void Runtime::setAllLocked(ComponentState value) {
  for (auto& [key, current] : state) current = value;
}

Result<void> Runtime::runLocked(std::unique_ptr<Engine> component) {
  {
    std::unique_lock reading(readMu);
    running.push_back(std::move(component));
  }
  return running.back()->start();
}

Result<void> Runtime::startLocked(const Plan& plan) {
  const std::string proxyKey(componentKey(Component::proxy));
  if (!plan.engines) return failPlain(proxyKey + ": the plan holds no engine options");
  if (auto started = startProxyLocked(plan); !started) return fail(started.error().wrap(proxyKey));
  state[Component::proxy] = ComponentState::active;
  return role == Role::relay ? startServersLocked(plan) : startClientLocked(plan);
}

Result<void> Runtime::startProxyLocked(const Plan& plan) {
  const int attempts = role == Role::connector ? 3 : 1;
  Result<void> started;
  // Each attempt makes a new engine. One that could not be made leaves nothing to tear down; one
  // that failed to start is already in `running` and must be closed and removed before the next. A
  // connector thus pauses at most twice, a relay not at all.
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
      // Stored only after a successful start, since stopLocked clears `adopt`.
      adopt = std::move(proxy->adopt);
      return started;
    }
    stopLocked();  // only the proxy engine runs yet
  }
  return started;
}

Result<void> Runtime::startServersLocked(const Plan& plan) {
  const std::vector<forward::ServerConfig> servers = forwardServers(*plan.engines);
  const std::string key(componentKey(Component::forwardServer));
  if (servers.empty()) return failPlain(key + " config: the plan holds no forwarding server options");
  for (const forward::ServerConfig& config : servers) {
    auto server = serverComponent(config);
    if (!server) return fail(server.error().wrap(key));
    if (auto started = runLocked(std::move(*server)); !started) return fail(started.error().wrap(key));
  }
  // Set once all servers run. If the second fails, the first is still in `running` and
  // Reconfigure's stopLocked closes it.
  state[Component::forwardServer] = ComponentState::active;
  return {};
}

Result<void> Runtime::startClientLocked(const Plan& plan) {
  const std::string key(componentKey(Component::forwardClient));
  if (!plan.engines->client) return failPlain(key + " config: the plan holds no forwarding client options");
  // The missing-options check comes before this wait, so a plan without a client fails at once.
  if (auto ready = waitSOCKS(socksPort(plan), socksAttempts); !ready) return ready;
  auto client = clientComponent(*plan.engines->client);
  if (!client) return fail(client.error().wrap(key));
  if (auto started = runLocked(std::move(*client)); !started) return fail(started.error().wrap(key));
  state[Component::forwardClient] = ComponentState::active;
  return {};
}

void Runtime::stopLocked() {
  {
    std::unique_lock reading(readMu);
    startedMs.reset();
  }
  // Closes from the back, so the proxy engine goes last. The lock is taken only for the removal:
  // holding it through close() would make traffic() wait.
  while (!running.empty()) {
    running.back()->close();  // a reading meanwhile finds no `since` and reads nothing
    std::unique_lock reading(readMu);
    running.pop_back();
  }
  target.running = false;
  // The address and server name stay in `target`; only the door and the running flag are
  // withdrawn.
  target.adopt = nullptr;
  adopt = nullptr;
  setAllLocked(ComponentState::inactive);
}

}  // namespace tavrin
