// A Plan: the engine documents of one revision as they were rendered, the engines' options read
// from them once, and the few values the runtime needs beside them. It is never changed after it
// is made and is shared by reference.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/json.hpp"

namespace tavrin {

struct EngineOptions;  // render/engine_options.hpp: only the plan check and the runtime need it

class Plan {
 public:
  std::string role;      // "relay" or "connector"
  json::Value revision;  // the document's revision, unchanged

  // The rendered documents, compact JSON: what `render` writes, byte for byte.
  std::string singBox;  // the proxy engine's
  std::string frp;      // the forwarding server's (relay) or client's (connector)

  // The same documents as the engines' own readers completed and validated them; the check and the
  // runtime build their engines from these and never read the text again. Shared, never changed.
  std::shared_ptr<const EngineOptions> engines;

  std::chrono::milliseconds retry{5000};  // pause between proxy-engine start attempts
  std::string logLevel;

  // Relay: host:port of the proxy engine's VLESS inbound, an IPv6 host in brackets; empty on a
  // connector. The public entry forwards proxy connections there.
  std::string proxyAddress() const;
  // Relay: the TLS server name that inbound expects; empty on a connector.
  std::string serverName() const;
  // Connector: the port of the local SOCKS entry; 0 on a relay.
  std::uint16_t socksPort() const;

  // The resolved secrets this plan was made with: only for keeping them out of log lines.
  const json::Object& secrets() const { return secrets_; }
  void setSecrets(json::Object secrets) { secrets_ = std::move(secrets); }

 private:
  json::Object secrets_;
};

}  // namespace tavrin
