// The state directory of one role as a value: where it is, which role owns it, and the names of
// its files. Every part of the store works through one of these.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/release.hpp"
#include "core/role.hpp"

namespace tavrin {

struct StateDir {
  std::string path;  // absolute, with links resolved where possible
  Role role;

  // A file of the directory: path joined with name.
  std::string file(std::string_view name) const;
  // The role's document, e.g. <path>/relay.json, and the document as it was before the last save.
  std::string document() const;
  std::string backup() const;

  // Excludes every other writer of this state directory, in any process; waits until it is free.
  // Not re-entrant: code that holds it calls saveLocked, never save.
  Result<ReleaseAction> lock() const;
  // A state file of this directory read as an object; nothing when it is missing or unreadable.
  std::optional<json::Object> readOptional(std::string_view name) const;
};

}  // namespace tavrin
