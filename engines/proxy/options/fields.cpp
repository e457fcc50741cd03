/*
 * Looks up typed members of one JSON object and turns each mismatch into an error that carries the
 * value's path. open() checks the keys and is the way to get a Fields, whose constructor is
 * private; the readers then work on the object it accepted. A Fields keeps a pointer to that
 * object, not a copy, so the JSON value must outlive it.
 */
#include "engines/proxy/options/fields.hpp"

#include <algorithm>

#include "core/checks.hpp"

namespace tavrin::proxy {

std::string childPath(std::string_view parent, std::string_view key) {
  // At the top of the document there is no parent, so "log" stays "log" and gets no leading dot.
  if (parent.empty()) return std::string(key);
  return std::string(parent) + "." + std::string(key);
}

std::string indexPath(std::string_view parent, std::size_t index) {
  return std::string(parent) + "[" + std::to_string(index) + "]";
}

Error pathError(std::string_view path, std::string_view problem) {
  return Error::plain((path.empty() ? std::string("document") : std::string(path)) + ": " + std::string(problem));
}

Result<Fields> Fields::open(const json::Value& value, std::string path, std::initializer_list<std::string_view> allowed) {
  const json::Object* object = value.object();
  if (object == nullptr) return fail(pathError(path, "must be an object"));
  // Keys are checked before a value is read, so a misspelt optional key is refused rather than
  // taken for an absent one.
  for (const auto& [key, member] : *object) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return fail(pathError(childPath(path, key), "unknown key"));
    }
  }
  return Fields(object, std::move(path));
}

const json::Value* Fields::get(std::string_view key) const {
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &it->second;
}

// Success with a null pointer inside means absent but optional, so callers test the Result first
// and then the pointer it holds.
Result<const json::Value*> Fields::member(std::string_view key, bool required) const {
  const json::Value* v = get(key);
  if (v == nullptr && required) return fail(pathError(pathOf(key), "missing"));
  return v;
}

Result<void> Fields::string(std::string_view key, std::string& out, bool required) const {
  auto v = member(key, required);
  if (!v) return fail(v.error());
  if (*v == nullptr) return {};
  const std::string* s = (*v)->string();
  if (s == nullptr) return fail(pathError(pathOf(key), "must be a string"));
  out = *s;
  return {};
}

Result<void> Fields::boolean(std::string_view key, bool& out) const {
  const json::Value* v = get(key);
  if (v == nullptr) return {};
  const bool* b = v->boolean();
  if (b == nullptr) return fail(pathError(pathOf(key), "must be true or false"));
  out = *b;
  return {};
}

namespace {

// The range is checked before narrowing, because 65536 cast to 16 bits would become 0. Port 0
// itself passes, and `out` is untouched on failure.
bool toPort(const json::Value& v, std::uint16_t& out) {
  auto n = intValue(&v);
  if (!n || *n < 0 || *n > 65535) return false;
  out = static_cast<std::uint16_t>(*n);
  return true;
}

}  // namespace

Result<void> Fields::port(std::string_view key, std::uint16_t& out, bool required) const {
  auto v = member(key, required);
  if (!v) return fail(v.error());
  if (*v == nullptr) return {};
  if (!toPort(**v, out)) return fail(pathError(pathOf(key), "must be an integer from 0 to 65535"));
  return {};
}

Result<const json::Array*> Fields::array(std::string_view key) const {
  // Static, because the caller gets a pointer to it that must stay valid after the return.
  static const json::Array empty;
  const json::Value* v = get(key);
  if (v == nullptr) return &empty;
  const json::Array* a = v->array();
  if (a == nullptr) return fail(pathError(pathOf(key), "must be a list"));
  return a;
}

Result<void> Fields::strings(std::string_view key, std::vector<std::string>& out) const {
  auto list = array(key);
  if (!list) return fail(list.error());
  // Reached once the member is known to be a list or absent: an absent key leaves `out` empty,
  // while a member of another type leaves it as it was. A bad element later on leaves the ones
  // read before it in `out`.
  out.clear();
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    const std::string* s = (**list)[i].string();
    if (s == nullptr) return fail(pathError(indexPath(pathOf(key), i), "must be a string"));
    out.push_back(*s);
  }
  return {};
}

Result<void> Fields::ports(std::string_view key, std::vector<std::uint16_t>& out) const {
  auto list = array(key);
  if (!list) return fail(list.error());
  // Emptied here as in strings(), so the ports read replace what the caller had rather than adding
  // to it.
  out.clear();
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    std::uint16_t p = 0;
    if (!toPort((**list)[i], p)) return fail(pathError(indexPath(pathOf(key), i), "must be an integer from 0 to 65535"));
    out.push_back(p);
  }
  return {};
}

}  // namespace tavrin::proxy
