// The state directory of one role and everything the program does with it, in parts: the
// directory itself, the secrets, the imported TLS files, the document and its revisions, the run
// state and recovery. The store composes them and does what crosses them: the plan of a document,
// applying a saved revision, and the dry run of a draft.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "render/plan.hpp"
#include "store/controller.hpp"
#include "store/recovery.hpp"
#include "store/revisions.hpp"
#include "store/run_state.hpp"
#include "store/secrets.hpp"
#include "store/state_dir.hpp"
#include "store/tls_assets.hpp"

namespace tavrin {

// What the store has done to each plan it renders: its documents read with the engines' own
// readers and every engine built from them without starting one (engine_plan/open_store.hpp
// hands the store the engines' check). The store is given it, so that neither the store nor the
// manager, which sees the store, includes or links an engine.
using EngineCheck = std::function<Result<void>(Plan&)>;

class Store {
 public:
  Store(StateDir dir, EngineCheck engines);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const StateDir& dir() const { return dir_; }
  const Secrets& secrets() const { return secrets_; }
  const TlsAssets& tls() const { return tls_; }
  const Revisions& revisions() const { return revisions_; }
  const RunState& runState() const { return runState_; }
  RunState& runState() { return runState_; }
  const Recovery& recovery() const { return recovery_; }

  // Runs the saved revision `expected` on the controller's engines and records it as the last good
  // one; when they fail, brings the last good revision back (or stops) and records the failure.
  Result<json::Object> apply(const json::Value& expected, Controller& controller) const;
  // A dry run of a draft: the engine checks and, on the connector, whether the relay answers TCP.
  Result<json::Object> test(const json::Value& document, const json::Value& update) const;
  // Holds the in-process apply lock, so an apply from the manager waits meanwhile (the serving
  // process starts the applied revision under it).
  std::unique_lock<std::mutex> holdApplyLock() const { return std::unique_lock(applyMu_); }

  // Removes the temporary files that writers of this directory's files left when they were killed
  // mid-write (durable_sweep.hpp). Run by the commands that write; a reading command leaves the
  // directory as it found it.
  void sweepLeftovers() const;

  // The checked engine documents of a document of this role (validated first with the secrets,
  // then rendered and checked by the engines).
  Result<Plan> plan(const json::Value& document, const json::Object& secrets) const;

 private:
  // The plan of a document already read with these secrets.
  Result<Plan> planOf(const json::Value& document, const Revisions::RoleDocument& read,
                      const json::Object& secrets) const;

  const StateDir dir_;
  const Secrets secrets_{dir_};
  const TlsAssets tls_{dir_};
  const Revisions revisions_{dir_, secrets_, tls_};
  RunState runState_{dir_, revisions_};
  const Recovery recovery_{dir_, secrets_, revisions_, runState_};
  const EngineCheck engines_;
  mutable std::mutex applyMu_;  // one apply (or start of the applied revision) at a time in this process
};

// Opens (creating if needed) the private state directory of a role, its plans checked by `engines`.
Result<std::unique_ptr<Store>> openStoreWith(const std::string& dir, Role role, EngineCheck engines);

}  // namespace tavrin
