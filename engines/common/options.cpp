#include "engines/common/options.hpp"

#include <algorithm>

#include "core/checks.hpp"

namespace tavrin::engines {

std::string childPath(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return std::string(parent) + "." + std::string(key);
}

std::string indexPath(std::string_view parent, std::size_t index) {
  return std::string(parent) + "[" + std::to_string(index) + "]";
}

Error pathError(std::string_view path, std::string_view problem) {
  return Error::plain((path.empty() ? std::string("document") : std::string(path)) + ": " + std::string(problem));
}

Result<OptionObject> OptionObject::open(const json::Value& value, std::string path,
                                        std::initializer_list<std::string_view> allowed) {
  const json::Object* object = value.object();
  if (object == nullptr) return fail(pathError(path, "must be an object"));
  for (const auto& [key, member] : *object) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return fail(pathError(childPath(path, key), "unknown key"));
    }
  }
  return OptionObject(object, std::move(path));
}

Result<OptionObject> OptionObject::child(std::string_view key, std::initializer_list<std::string_view> allowed) const {
  static const json::Object empty;
  const json::Value* v = get(key);
  if (v == nullptr) return OptionObject(&empty, pathOf(key));
  return open(*v, pathOf(key), allowed);
}

const json::Value* OptionObject::get(std::string_view key) const {
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &it->second;
}

Result<const json::Value*> OptionObject::member(std::string_view key, bool required) const {
  const json::Value* v = get(key);
  if (v == nullptr && required) return fail(pathError(pathOf(key), "missing"));
  return v;
}

Result<void> OptionObject::string(std::string_view key, std::string& out, bool required) const {
  auto v = member(key, required);
  if (!v) return fail(v.error());
  if (*v == nullptr) return {};
  const std::string* s = (*v)->string();
  if (s == nullptr) return fail(pathError(pathOf(key), "must be a string"));
  out = *s;
  return {};
}

Result<void> OptionObject::boolean(std::string_view key, bool& out, bool required) const {
  auto v = member(key, required);
  if (!v) return fail(v.error());
  if (*v == nullptr) return {};
  const bool* b = (*v)->boolean();
  if (b == nullptr) return fail(pathError(pathOf(key), "must be true or false"));
  out = *b;
  return {};
}

namespace {

Error outOfRange(const std::string& path, std::int64_t min, std::int64_t max) {
  return pathError(path, "must be an integer from " + std::to_string(min) + " to " + std::to_string(max));
}

}  // namespace

Result<void> OptionObject::readInteger(std::string_view key, std::int64_t& out, std::int64_t min, std::int64_t max,
                                       bool required) const {
  auto v = member(key, required);
  if (!v) return fail(v.error());
  if (*v == nullptr) return {};
  auto n = intValue(*v);
  if (!n || *n < min || *n > max) return fail(outOfRange(pathOf(key), min, max));
  out = *n;
  return {};
}

Result<const json::Array*> OptionObject::array(std::string_view key) const {
  static const json::Array empty;
  const json::Value* v = get(key);
  if (v == nullptr) return &empty;
  const json::Array* a = v->array();
  if (a == nullptr) return fail(pathError(pathOf(key), "must be a list"));
  return a;
}

namespace {

// Reads every entry of the list `key` with `entry` (the entry and its path: the value or a
// refusal), replacing `out` only when all of them read.
template <class T, class Entry>
Result<void> readList(const OptionObject& object, std::string_view key, std::vector<T>& out, Entry entry) {
  if (!object.has(key)) return {};
  auto list = object.array(key);
  if (!list) return fail(list.error());
  std::vector<T> read;
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    Result<T> value = entry((**list)[i], indexPath(object.pathOf(key), i));
    if (!value) return fail(value.error());
    read.push_back(std::move(*value));
  }
  out = std::move(read);
  return {};
}

}  // namespace

Result<void> OptionObject::strings(std::string_view key, std::vector<std::string>& out) const {
  return readList(*this, key, out, [](const json::Value& v, const std::string& path) -> Result<std::string> {
    const std::string* s = v.string();
    if (s == nullptr) return fail(pathError(path, "must be a string"));
    return *s;
  });
}

Result<void> OptionObject::ports(std::string_view key, std::vector<std::uint16_t>& out) const {
  return readList(*this, key, out, [](const json::Value& v, const std::string& path) -> Result<std::uint16_t> {
    auto n = intValue(&v);
    if (!n || *n < 0 || *n > 65535) return fail(outOfRange(path, 0, 65535));
    return static_cast<std::uint16_t>(*n);
  });
}

}  // namespace tavrin::engines
