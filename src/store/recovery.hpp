// Getting back to a usable document: a damaged document file replaced by the backup (its bytes
// kept under a new name), the backup saved again, and the connector's switch to LAN access.
#pragma once

#include "core/error.hpp"
#include "core/json.hpp"
#include "store/revisions.hpp"
#include "store/run_state.hpp"
#include "store/secrets.hpp"
#include "store/state_dir.hpp"

namespace tavrin {

class Recovery {
 public:
  Recovery(const StateDir& dir, const Secrets& secrets, const Revisions& revisions, const RunState& runState)
      : dir_(dir), secrets_(secrets), revisions_(revisions), runState_(runState) {}

  // What recover would do: the damaged file's hash and the revision of the backup it would restore.
  Result<json::Object> recoveryInfo() const;
  // Sets a damaged document aside (never deleted) and puts the backup in its place.
  Result<json::Object> recover(const json::Value& fileHash) const;
  // The backup saved again as a new revision.
  Result<json::Object> restore(const json::Value& expected) const;
  // Connector: the management page listens on every address from the next start (a new revision).
  Result<json::Object> enableLAN() const;

 private:
  const StateDir& dir_;
  const Secrets& secrets_;
  const Revisions& revisions_;
  const RunState& runState_;
};

}  // namespace tavrin
