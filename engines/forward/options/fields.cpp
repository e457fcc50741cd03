/*
 * Reads typed values out of a decoded JSON object, with errors that carry the full key path.
 * strictObject first rejects unknown keys and hands back the object; the readers then look up one
 * key each through member and write to the caller's variable. That variable should hold its
 * default beforehand, since an absent key is a success that changes nothing. The returned pointers
 * refer into the caller's JSON tree, so the tree must outlive them.
 */
#include "engines/forward/options/fields.hpp"

#include <algorithm>

#include "core/checks.hpp"

namespace tavrin::forward::fields {

Error refuse(const std::string& path, std::string_view why) { return Error::plain(path + ": " + std::string(why)); }

// Top-level keys have an empty path and get no leading dot: join("", "log") is "log", while
// join("transport", "tls") is "transport.tls".
std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

Result<const json::Object*> strictObject(const json::Value* value, const std::string& path,
                                         std::initializer_list<std::string_view> known) {
  // Static because its address is returned for an absent section and must stay valid after the
  // call.
  static const json::Object empty;
  if (value == nullptr) return &empty;
  const json::Object* obj = value->object();
  if (obj == nullptr) return fail(refuse(path.empty() ? "document" : path, "must be an object"));
  for (const auto& [key, unused] : *obj) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return failPlain("unknown key \"" + join(path, key) + "\"");
    }
  }
  return obj;
}

const json::Value* member(const json::Object& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

Result<void> readText(const json::Object& obj, const std::string& path, std::string_view key, std::string& out) {
  const json::Value* v = member(obj, key);
  if (v == nullptr) return {};
  const std::string* s = v->string();
  if (s == nullptr) return fail(refuse(join(path, key), "must be text"));
  out = *s;
  return {};
}

Result<void> readBool(const json::Object& obj, const std::string& path, std::string_view key, bool& out) {
  const json::Value* v = member(obj, key);
  if (v == nullptr) return {};
  const bool* b = v->boolean();
  // The test is on the pointer, not the value, so a stored false is read normally.
  if (b == nullptr) return fail(refuse(join(path, key), "must be true or false"));
  out = *b;
  return {};
}

Result<void> readInt(const json::Object& obj, const std::string& path, std::string_view key, std::int64_t min,
                     std::int64_t max, std::int64_t& out) {
  const json::Value* v = member(obj, key);
  if (v == nullptr) return {};
  auto n = intValue(v);
  // Both bounds are allowed values.
  if (!n || *n < min || *n > max) {
    return fail(refuse(join(path, key), "must be an integer from " + std::to_string(min) + " to " + std::to_string(max)));
  }
  out = *n;
  return {};
}

Result<void> readPort(const json::Object& obj, const std::string& path, std::string_view key, int& out) {
  // Starts from the current value so that an absent key writes the same number back. That default
  // is not range-checked: a 0 stays 0, although a 0 in the document is refused. The narrowing
  // below loses nothing, as n is either a former int or at most 65535.
  std::int64_t n = out;
  if (auto r = readInt(obj, path, key, 1, 65535, n); !r) return r;
  out = static_cast<int>(n);
  return {};
}

Result<void> readTextList(const json::Object& obj, const std::string& path, std::string_view key,
                          std::vector<std::string>& out) {
  const json::Value* v = member(obj, key);
  if (v == nullptr) return {};
  const json::Array* list = v->array();
  if (list == nullptr) return fail(refuse(join(path, key), "must be a list of texts"));
  // A list that is present replaces the default instead of adding to it. If a later item is not
  // text, out keeps the items before it, so callers must not use it after a failure.
  out.clear();
  for (const json::Value& item : *list) {
    const std::string* s = item.string();
    if (s == nullptr) return fail(refuse(join(path, key), "must be a list of texts"));
    out.push_back(*s);
  }
  return {};
}

}  // namespace tavrin::forward::fields
