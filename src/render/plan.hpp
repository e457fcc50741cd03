// A Plan: the checked engine documents of one revision and the few values the runtime needs beside
// them. It is never changed after it is made and is shared by reference.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace tavrin {

class Plan {
 public:
  std::string Role;                     // "relay" or "connector"
  json::Value Revision;                 // the document's revision, unchanged
  std::string SingBox;                  // proxy-engine document, compact JSON
  std::string FRP;                      // forwarding server (relay) or client (connector) document
  std::vector<std::string> FRPServers;  // further server documents; empty means run FRP alone
  std::int64_t SocksPort = 0;           // connector: the local SOCKS entry's port
  std::chrono::milliseconds Retry{5000};  // pause between proxy-engine start attempts
  std::string LogLevel;
  std::string ProxyAddress;             // relay: host:port of the VLESS inbound
  std::string ServerName;               // relay: the inbound's TLS server name

  // The resolved secrets this plan was made with: only for keeping them out of log lines.
  const json::Object& secrets() const { return secrets_; }
  void setSecrets(json::Object secrets) { secrets_ = std::move(secrets); }

 private:
  json::Object secrets_;
};

}  // namespace tavrin
