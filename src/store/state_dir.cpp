#include "store/state_dir.hpp"

#include "core/lock.hpp"

namespace tavrin {
std::string StateDir::file(std::string_view name) const { return path + "/" + std::string(name); }

std::string StateDir::document() const { return file(std::string(roleName(role)) + ".json"); }

std::string StateDir::backup() const { return file(std::string(roleName(role)) + ".backup.json"); }

Result<ReleaseAction> StateDir::lock() const { return lockFile(file(".lock"), false); }

std::optional<json::Object> StateDir::readOptional(std::string_view name) const {
  auto object = readObj(file(name));
  if (!object) return std::nullopt;
  return std::move(*object);
}

}  // namespace tavrin
