// Strict reading of one JSON object of the engine document: every key must be one the kind knows,
// every value must have the right type, and each refusal names the path of the value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavrin::proxy {

// "inbounds[0].users[1]" joined with a key or an index.
std::string childPath(std::string_view parent, std::string_view key);
std::string indexPath(std::string_view parent, std::size_t index);
// "<path>: <problem>"
Error pathError(std::string_view path, std::string_view problem);

class Fields {
 public:
  // The value must be an object whose keys all appear in `allowed`.
  static Result<Fields> open(const json::Value& value, std::string path, std::initializer_list<std::string_view> allowed);

  const std::string& path() const { return path_; }
  std::string pathOf(std::string_view key) const { return childPath(path_, key); }
  // The member, or nullptr when it is absent.
  const json::Value* get(std::string_view key) const;

  // Each leaves `out` unchanged when the key is absent and `required` is false.
  Result<void> string(std::string_view key, std::string& out, bool required = false) const;
  Result<void> boolean(std::string_view key, bool& out) const;
  Result<void> port(std::string_view key, std::uint16_t& out, bool required = false) const;
  Result<void> strings(std::string_view key, std::vector<std::string>& out) const;
  Result<void> ports(std::string_view key, std::vector<std::uint16_t>& out) const;
  // The member as an array (empty when absent).
  Result<const json::Array*> array(std::string_view key) const;

 private:
  Fields(const json::Object* object, std::string path) : object_(object), path_(std::move(path)) {}
  Result<const json::Value*> member(std::string_view key, bool required) const;

  const json::Object* object_;
  std::string path_;
};

}  // namespace tavrin::proxy
