// The engines of one side, run inside this process: the proxy engine ("sing-box") and, by role,
// the forwarding server ("frps", relay) or the forwarding client ("frpc", connector). Restart and
// Stop are serialised by one lock; every change of the state table is reported to one listener,
// which is called with the lock held and so must not call back into the runtime.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engines/forward/client.hpp"
#include "engines/forward/server.hpp"
#include "engines/proxy/engine.hpp"
#include "store/controller.hpp"

namespace tavrin {

class Runtime final : public Controller {
 public:
  // The revision of the running plan (null when none runs) and the state table.
  using ChangeListener = std::function<void(const json::Value& revision, const std::map<std::string, std::string>& state)>;

  struct ProxyTarget {
    std::string address;     // host:port of the proxy engine's TLS inbound
    std::string serverName;  // the SNI name that inbound expects
    bool running = false;
  };

  // The engines run on reactor threads of their own. Restart and Stop block, so they must not be
  // called from a thread an engine needs.
  explicit Runtime(std::string role);
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void setOnChange(ChangeListener listener);

  std::map<std::string, std::string> Components() override;
  Result<void> Restart(const json::Object& document, const Plan& plan) override;
  Result<void> Stop() override;

  ProxyTarget proxyTarget();
  // Both components "failed" and the listener told, when the applied revision no longer yields a plan.
  void markFailed();

 private:
  Result<void> startLocked(const Plan& plan);
  Result<void> startBoxLocked(const Plan& plan);
  Result<void> startServersLocked(const Plan& plan);
  Result<void> startClientLocked(const Plan& plan);
  void stopLocked();
  void stopClientLocked();
  void notifyLocked();
  void setAllLocked(const std::string& state);
  std::string forwardKey() const;

  std::mutex mu;
  const std::string role;
  // Closing an engine cancels all of its tasks, so each engine's handle is also its cancel action.
  std::unique_ptr<proxy::Engine> box;
  std::optional<forward::Server> frps;
  std::vector<forward::Server> extraFRPS;
  std::shared_ptr<forward::Client> frpc;
  std::shared_future<void> frpcDone;  // ready once the client's close has finished
  std::map<std::string, std::string> state;
  std::optional<json::Value> revision;
  ChangeListener onChange;
  std::string proxyAddress;
  std::string serverName;
};

}  // namespace tavrin
