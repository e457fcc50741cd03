// The engines of one side, run inside this process: the proxy engine ("sing-box") and, by role,
// the forwarding server ("frps", relay) or the forwarding client ("frpc", connector). Restart and
// Stop are serialised by one lock; every change of the state table is reported to one listener,
// which is called with the lock held and so must not call back into the runtime.
//
// A new plan is compared with the running one component by component: a component whose options
// are the same runs on untouched; one whose engine takes the change in place (the log level; the
// proxy engine's users and route rules, the forwarding client's services, the forwarding server's
// allowPorts) takes it, and its open connections run on unless the new options no longer allow
// them; any other component is made again, alone, which cuts its connections. Every component that must be made again is made (its files read, its options
// checked) before anything changes, so a refusal there leaves the running plan as it was.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/component.hpp"
#include "core/role.hpp"
#include "handover/proxy_target.hpp"
#include "handover/traffic.hpp"
#include "runtime/engine.hpp"
#include "store/controller.hpp"

namespace tavrin {

class Runtime final : public Controller {
 public:
  // The revision of the running plan (null when none runs) and the state table.
  using ChangeListener = std::function<void(const json::Value& revision, const ComponentStates& state)>;

  // The engines run on reactor threads of their own. Restart and Stop block, so they must not be
  // called from a thread an engine needs.
  explicit Runtime(Role role);
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void setOnChange(ChangeListener listener);

  ComponentStates Components() override;
  // Both keep what the plan still allows, as above.
  Result<void> Restart(const json::Object& document, const Plan& plan) override;
  Result<std::optional<std::uint64_t>> Reconfigure(const json::Object& document, const Plan& plan) override;
  Result<void> Stop() override;

  ProxyTarget proxyTarget();
  // The running engines' counts now: empty rows, no `since` and the tunnel inactive while none runs
  // (a restart under way among it). It never waits for a restart or a stop: it may be read on a
  // thread that serves connections.
  TrafficReading traffic() const;
  // The state table as the listener was last told it. Like traffic(), it never waits.
  ComponentStates componentsNow() const;
  // Both components "failed" and the listener told, when the applied revision no longer yields a plan.
  void markFailed();

 private:
  // A component made from new options, not yet started, and the proxy engine's door.
  struct Made {
    std::unique_ptr<Engine> component;
    ProxyTarget::Adopt adopt;
  };
  // What becomes of one running component: a change in place, or a component made again.
  struct Step {
    std::optional<InPlaceChange> inPlace;
    std::optional<Made> remade;
  };
  // One step per running component, in start order; none when the plan runs other components.
  Result<std::vector<Step>> prepareLocked(const Plan& plan);
  Result<Made> makeLocked(const ComponentOptions& options);
  // Each returns the open connections it cut.
  Result<std::uint64_t> restartLocked(const Plan& plan);
  Result<std::uint64_t> changeLocked(const Plan& plan, std::vector<Step>& steps);
  // The open connections closing running[index] cuts, when the proxy engine closes too or not.
  std::uint64_t cutByClosingLocked(std::size_t index, bool proxyCloses) const;
  Result<void> startLocked(const Plan& plan);
  Result<void> startProxyLocked(const Plan& plan);
  Result<void> startServersLocked(const Plan& plan);
  Result<void> startClientLocked(const Plan& plan);
  // Records the component before it starts, so that a failed start is torn down with the rest.
  Result<void> runLocked(std::unique_ptr<Engine> component);
  void stopLocked();
  void notifyLocked();
  void setAllLocked(ComponentState state);
  ComponentStates stateTextLocked() const;

  std::mutex mu;
  const Role role;
  // In start order: the proxy engine first, then the forwarding server(s) its users reach or the
  // forwarding client that reaches out through it. Stopped in reverse, so the proxy engine ends last.
  std::vector<std::unique_ptr<Engine>> running;
  std::map<Component, ComponentState> state;
  std::optional<json::Value> revision;
  ChangeListener onChange;
  ProxyTarget target;  // address and name of the running plan; `running` while the proxy engine runs
  ProxyTarget::Adopt adopt;  // the starting proxy engine's, until the start has succeeded
  // Which components run and since when, as traffic() reads them: changed under both locks, read
  // under this one alone.
  mutable std::shared_mutex readMu;
  std::optional<std::int64_t> startedMs;  // when the running plan's engines started
  ComponentStates told;  // the state table as last told
};

}  // namespace tavrin
