// The run state of a state directory: status.json, written by apply and recovery; runtime.json,
// the serving process's report of what its components run, believed only while that process holds
// the directory's serve lock; and last-good.json, what a serving process starts.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/release.hpp"
#include "store/controller.hpp"
#include "store/revisions.hpp"
#include "store/state_dir.hpp"

namespace tavrin {

class RunState {
 public:
  RunState(const StateDir& dir, const Revisions& revisions) : dir_(dir), revisions_(revisions) {}

  // The run state of the last apply; {appliedRevision: null, error: null} before any.
  Result<json::Object> state() const;
  // The run state with the saved revision and the components' states beside it; the revision the
  // next start of the engines runs (nextStartRevision: last-good.json's, null when there is none),
  // and lastGoodDamaged when the applied document cannot be read. The saved revision counts as
  // applied only when the next start runs it too.
  Result<json::Object> status() const;
  // The same beside a saved document the caller has loaded already (and needs too).
  Result<json::Object> status(const json::Object& document) const;
  // The component states the serving process last wrote, "unavailable" where nothing is known,
  // and "stopped" once the process that wrote them no longer serves.
  ComponentStates recordedComponents() const;
  // Held by the one serving process of this directory for its whole life; refused at once while
  // another process serves it, with an error that names that process.
  Result<ReleaseAction> holdServeLock() const;
  // The document of the last successful apply (last-good.json), nothing before the first; an
  // error naming the file when it is there but cannot be read as an object (it is left as it is).
  Result<std::optional<json::Object>> lastGood() const;
  // Records what the components run; failures are ignored (the file is only a report).
  void writeRuntimeState(const json::Value& revision, const ComponentStates& components) const;

  // The engines `apply` drives and `status` asks: the serving process's runtime, or none.
  void setController(Controller* controller) { controller_ = controller; }
  Controller* controller() const { return controller_; }

 private:
  const StateDir& dir_;
  const Revisions& revisions_;
  Controller* controller_ = nullptr;
};

}  // namespace tavrin
