// Secret values (user identities, the forwarding token) live in secrets.json; documents hold only
// references to them: "secret:" followed by a name.
#pragma once

#include <map>
#include <set>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "store/state_dir.hpp"

namespace tavrin {

// A new reference: "secret:" and 32 random lower-case hexadecimal digits.
std::string newSecretReference();

// Each update key of the role ("token", "uuid", "uuid:<user>") and the object holding its field.
std::map<std::string, json::Object*> secretTargets(Role role, json::Value& document);

// Resolve a reference during validation and check the value it names.
Result<std::string> secretUUID(const json::Object& secrets, const json::Value* reference);
Result<std::string> secretToken(const json::Object& secrets, const json::Value* reference);

// Adds every text anywhere in value that begins with "secret:".
void secretRefs(const json::Value& value, std::set<std::string>& refs);

// Whether a `uuid` or `token` field anywhere holds something other than empty text or a reference.
bool plainSecret(const json::Value& value);

// The secret values of a state directory (secrets.json).
class Secrets {
 public:
  explicit Secrets(const StateDir& dir) : dir_(dir) {}

  // The values keyed by reference; empty when there is no secrets file.
  Result<json::Object> values() const;
  // Drops the values that no kept document refers to any more.
  void collect() const;

 private:
  const StateDir& dir_;
};

}  // namespace tavrin
