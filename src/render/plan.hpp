// A Plan: the engine documents of one revision as they were rendered, the engines' options read
// from them once, and the few values the runtime needs beside them. It is never changed after it
// is made and is shared by reference. The record names the engines' options without their types,
// so that the store and the manager, which pass plans on, see no engine (engine_plan/ reads and
// checks them, and gives the values the runtime takes from them).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/role.hpp"

namespace tavrin {

struct EngineOptions;  // engine_plan/engine_options.hpp: only the plan's engine side and the runtime need it

class Plan {
 public:
  Role role = Role::relay;
  json::Value revision;  // the document's revision, unchanged

  // The rendered documents, compact JSON: what `render` writes, byte for byte.
  std::string singBox;  // the proxy engine's
  std::string frp;      // the forwarding server's (relay) or client's (connector)

  // The same documents as the engines' own readers completed and validated them; the check and the
  // runtime build their engines from these and never read the text again. Shared, never changed.
  std::shared_ptr<const EngineOptions> engines;

  std::chrono::milliseconds retry{5000};  // pause between proxy-engine start attempts
  std::string logLevel;

  // The resolved secrets this plan was made with: only for keeping them out of log lines.
  const json::Object& secrets() const { return secrets_; }
  void setSecrets(json::Object secrets) { secrets_ = std::move(secrets); }

 private:
  json::Object secrets_;
};

}  // namespace tavrin
