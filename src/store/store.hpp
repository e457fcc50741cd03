// The state directory of one role and everything the program does with it: the configuration
// document, its validation, the imported TLS files, the secrets and the numbered revisions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/release.hpp"
#include "render/plan.hpp"
#include "store/controller.hpp"

namespace tavrin {

class Store {
 public:
  Store(std::string dir, std::string role);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& role() const { return role_; }
  // The role's document file, e.g. <dir>/relay.json.
  const std::string& path() const { return path_; }

  // The document that stands in until the first save; a fresh copy the caller may change.
  json::Object blank() const;
  // The stored document, or the blank one when there is none. Never writes anything.
  Result<json::Object> load() const;

  // Whether the document may be saved, tested or applied with these secret values.
  Result<json::Object> validate(const json::Value& document, const json::Object& secrets) const;
  Result<void> validateManagement(const json::Value* management) const;

  // The absolute path of an imported TLS file named by a document field ("tls/<name>").
  Result<std::string> tlsPath(const json::Value* value) const;
  // Stores a PEM certificate list or private key under its content hash; returns "tls/<name>".
  Result<std::string> importTLS(const json::Value* kind, const json::Value* content) const;
  // Every imported file as "tls/<name>", in byte order.
  std::vector<std::string> tlsFiles() const;

  // The secret values keyed by reference; empty when there is no secrets file.
  Result<json::Object> secrets() const;
  // Drops the secret values that no kept document refers to any more.
  void collectSecrets() const;

  // Excludes every other writer of this state directory, in any process; waits until it is free.
  // Not re-entrant: code that holds it calls saveLocked, never save.
  Result<ReleaseAction> lock() const;
  // The highest revision ever issued (revision.json), or floor when none was recorded.
  Result<std::int64_t> revisionClock(std::int64_t floor) const;
  // The document with the secret update applied, and the secret values it then refers to; both
  // validated. Nothing is written.
  struct Prepared {
    json::Object draft;
    json::Object secrets;
  };
  Result<Prepared> prepare(const json::Value& document, const json::Value& update) const;
  // Saves a draft of revision `expected` under a new revision number, keeping the previous document
  // as the backup; refused when the stored document has moved on. Returns the saved document.
  Result<json::Object> save(const json::Value& document, const json::Value& expected,
                            const json::Value& update) const;
  // save, for a caller that holds lock().
  Result<json::Object> saveLocked(const json::Value& document, const json::Value& expected,
                                  const json::Value& update) const;
  // A state file of this directory read as an object; nothing when it is missing or unreadable.
  std::optional<json::Object> readOptional(std::string_view name) const;

  // The run state of the last apply; {appliedRevision: null, error: null} before any.
  Result<json::Object> state() const;
  // The run state with the saved revision and the components' states beside it, and
  // lastGoodDamaged when the applied document cannot be read.
  Result<json::Object> status() const;
  // The same beside a saved document the caller has loaded already (and needs too).
  Result<json::Object> status(const json::Object& document) const;
  // The component states the serving process last wrote, "unavailable" where nothing is known,
  // and "stopped" once the process that wrote them no longer serves.
  std::map<std::string, std::string> recordedComponents() const;
  // Held by the one serving process of this directory for its whole life; refused at once while
  // another process serves it, with an error that names that process.
  Result<ReleaseAction> holdServeLock() const;
  // The document of the last successful apply (last-good.json), nothing before the first; an
  // error naming the file when it is there but cannot be read as an object (it is left as it is).
  Result<std::optional<json::Object>> lastGood() const;
  // Records what the components run; failures are ignored (the file is only a report).
  void writeRuntimeState(const json::Value& revision, const std::map<std::string, std::string>& components) const;
  // Runs the saved revision `expected` on the controller's engines and records it as the last good
  // one; when they fail, brings the last good revision back (or stops) and records the failure.
  Result<json::Object> apply(const json::Value& expected, Controller& controller) const;
  // A dry run of a draft: the engine checks and, on the connector, whether the relay answers TCP.
  Result<json::Object> test(const json::Value& document, const json::Value& update) const;
  // Connector: the management page listens on every address from the next start (a new revision).
  Result<json::Object> enableLAN() const;
  // What recover would do: the damaged file's hash and the revision of the backup it would restore.
  Result<json::Object> recoveryInfo() const;
  // Sets a damaged document aside (never deleted) and puts the backup in its place.
  Result<json::Object> recover(const json::Value& fileHash) const;
  // The backup saved again as a new revision.
  Result<json::Object> restore(const json::Value& expected) const;
  // The engines `apply` drives and `status` asks: the serving process's runtime, or none.
  void setController(Controller* controller) { controller_ = controller; }
  Controller* controller() const { return controller_; }
  // Holds the in-process apply lock, so an apply from the manager waits meanwhile (the serving
  // process starts the applied revision under it).
  std::unique_lock<std::mutex> holdApplyLock() const { return std::unique_lock(applyMu_); }

  // The checked engine documents of a document of this role (validated first with the secrets).
  Result<tavrin::Plan> plan(const json::Value& document, const json::Object& secrets) const;

  // The operations other components use.
  std::string File(std::string_view name) const;
  json::Object Blank() const;
  Result<json::Object> Secrets() const;
  Result<json::Object> Save(const json::Value& document, const json::Value& expected,
                            const json::Value& update) const;
  Result<tavrin::Plan> Plan(const json::Value& document, const json::Object& secrets) const;
  Result<json::Object> Apply(const json::Value& expected, Controller& controller) const;

 private:
  std::string dir_;
  std::string role_;
  std::string path_;
  Controller* controller_ = nullptr;
  mutable std::mutex applyMu_;  // one apply (or start of the applied revision) at a time in this process
};

// Opens (creating if needed) the private state directory of a role.
Result<std::unique_ptr<Store>> NewStore(const std::string& dir, const std::string& role);
// The relay store of a state directory, as every command of the command line opens it.
Result<std::unique_ptr<Store>> openStore(const std::string& dir);

// The value must be an object with exactly the keys of the template, recursively (except inside
// "management", whose keys are checked on their own).
Result<void> checkShape(const json::Value* value, const json::Value& templ);

}  // namespace tavrin
