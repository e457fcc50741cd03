// The state directory of one role and everything the program does with it: the configuration
// document, its validation, the imported TLS files, the secrets and the numbered revisions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/release.hpp"
#include "render/plan.hpp"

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

  // The checked engine documents of a document of this role (validated first with the secrets).
  Result<tavrin::Plan> plan(const json::Value& document, const json::Object& secrets) const;

  // The operations other components use.
  std::string File(std::string_view name) const;
  json::Object Blank() const;
  Result<json::Object> Secrets() const;
  Result<tavrin::Plan> Plan(const json::Value& document, const json::Object& secrets) const;

 private:
  std::string dir_;
  std::string role_;
  std::string path_;
};

// Opens (creating if needed) the private state directory of a role.
Result<std::unique_ptr<Store>> NewStore(const std::string& dir, const std::string& role);

// The value must be an object with exactly the keys of the template, recursively (except inside
// "management", whose keys are checked on their own).
Result<void> checkShape(const json::Value* value, const json::Value& templ);

}  // namespace tavrin
