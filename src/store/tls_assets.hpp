// Imported certificates and keys: the `tls` folder of the state directory, whose files document
// fields name as "tls/<name>".
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "store/state_dir.hpp"

namespace tavrin {

class TlsAssets {
 public:
  explicit TlsAssets(const StateDir& dir) : dir_(dir) {}

  // The absolute path of an imported file named by a document field ("tls/<name>").
  Result<std::string> path(const json::Value* value) const;
  // Stores a PEM certificate list or private key under its content hash; returns "tls/<name>".
  Result<std::string> import(const json::Value* kind, const json::Value* content) const;
  // Every imported file as "tls/<name>", in byte order.
  std::vector<std::string> files() const;

 private:
  const StateDir& dir_;
};

}  // namespace tavrin
