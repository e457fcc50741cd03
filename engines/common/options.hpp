// The one strict reader of the engines' JSON documents. Every key of an object must be one the
// reader names, every value must have the right type, and each refusal names the path of the value
// ("inbounds[0].users[1].uuid: must be a string"), because the documents are machine-written and a
// person reading the check's error needs to find the offending key.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavrin::engines {

// "inbounds[0].users[1]" joined with a key or an index.
std::string childPath(std::string_view parent, std::string_view key);
std::string indexPath(std::string_view parent, std::size_t index);
// "<path>: <problem>", the top of the document being "document".
Error pathError(std::string_view path, std::string_view problem);

class OptionObject {
 public:
  // The value must be an object whose keys all appear in `allowed`.
  static Result<OptionObject> open(const json::Value& value, std::string path,
                                   std::initializer_list<std::string_view> allowed);

  // The member `key` opened the same way; an absent member reads as an empty object, so every
  // reader of it leaves its defaults.
  Result<OptionObject> child(std::string_view key, std::initializer_list<std::string_view> allowed) const;

  const std::string& path() const { return path_; }
  std::string pathOf(std::string_view key) const { return childPath(path_, key); }
  // The member, or nullptr when it is absent.
  const json::Value* get(std::string_view key) const;
  bool has(std::string_view key) const { return get(key) != nullptr; }

  // Each reader leaves `out` unchanged when the key is absent and `required` is false; an absent
  // required key is refused as "missing".
  Result<void> string(std::string_view key, std::string& out, bool required = false) const;
  Result<void> boolean(std::string_view key, bool& out, bool required = false) const;
  // An integer (decimal text of one, no fraction or exponent) from `min` to `max`.
  template <std::integral T>
  Result<void> integer(std::string_view key, T& out, std::int64_t min, std::int64_t max, bool required = false) const {
    std::int64_t n = static_cast<std::int64_t>(out);
    auto r = readInteger(key, n, min, max, required);
    if (r) out = static_cast<T>(n);
    return r;
  }
  // A port to reach, 1 to 65535.
  template <std::integral T>
  Result<void> port(std::string_view key, T& out, bool required = false) const {
    return integer(key, out, 1, 65535, required);
  }
  // A port to listen on, where 0 asks the system to pick one.
  template <std::integral T>
  Result<void> listenPort(std::string_view key, T& out, bool required = false) const {
    return integer(key, out, 0, 65535, required);
  }
  // Lists, replacing `out` when present and leaving it when absent. Each refused entry is named by
  // its index ("route.rules[0].port[1]: ..."); a port list admits 0 to 65535.
  Result<void> strings(std::string_view key, std::vector<std::string>& out) const;
  Result<void> ports(std::string_view key, std::vector<std::uint16_t>& out) const;
  // The member as an array (empty when absent).
  Result<const json::Array*> array(std::string_view key) const;

 private:
  OptionObject(const json::Object* object, std::string path) : object_(object), path_(std::move(path)) {}
  Result<const json::Value*> member(std::string_view key, bool required) const;
  Result<void> readInteger(std::string_view key, std::int64_t& out, std::int64_t min, std::int64_t max,
                           bool required) const;

  const json::Object* object_;
  std::string path_;
};

}  // namespace tavrin::engines
