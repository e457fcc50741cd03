// The JSON value model of every document: objects are string-keyed dictionaries that iterate in
// ascending byte order of their keys, numbers read from text keep their exact decimal text, and
// integers built by the program are 64-bit integers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace tavrin::json {

class Value;
using Object = std::map<std::string, Value, std::less<>>;
using Array = std::vector<Value>;

// A number as it was written (or as the program chose to write it).
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool isBool() const { return std::holds_alternative<bool>(v_); }
  bool isNumber() const { return std::holds_alternative<Number>(v_); }
  bool isInt() const { return std::holds_alternative<std::int64_t>(v_); }
  bool isString() const { return std::holds_alternative<std::string>(v_); }
  bool isArray() const { return std::holds_alternative<Array>(v_); }
  bool isObject() const { return std::holds_alternative<Object>(v_); }

  // Typed access: a pointer to the held value, or nullptr when the value is of another kind.
  const bool* boolean() const { return std::get_if<bool>(&v_); }
  const Number* number() const { return std::get_if<Number>(&v_); }
  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&v_); }
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const Array* array() const { return std::get_if<Array>(&v_); }
  Array* array() { return std::get_if<Array>(&v_); }
  const Object* object() const { return std::get_if<Object>(&v_); }
  Object* object() { return std::get_if<Object>(&v_); }

  // The member `key` of an object, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::nullptr_t, bool, Number, std::int64_t, std::string, Array, Object> v_;
};

}  // namespace tavrin::json

namespace tavrin {

// What the reader does with a key written twice in one object: the state files keep the last
// value as they always have; a request body refuses it, so that what the guards and routes read is
// never a different key than the one some other reader of the same bytes would pick.
enum class DuplicateKeys { keepLast, refuse };

// Strict reading of exactly one value; white space may follow it, nothing else.
Result<json::Value> decodeJSON(std::string_view bytes, DuplicateKeys duplicates = DuplicateKeys::keepLast);
// The form of every state file: two-blank indent, sorted keys, no HTML escaping, final line feed.
Result<std::string> encodeJSON(const json::Value& value);
// One line, no final line feed; with escapeHTML the characters <, > and & are written as \u escapes.
Result<std::string> encodeCompact(const json::Value& value, bool escapeHTML);
// The compact text of a value, for messages and comparisons; "" when it cannot be encoded.
std::string jsonText(const json::Value& value);
// Both have the same compact text (an integer made in memory equals the same number read from a file).
bool sameJSON(const json::Value& a, const json::Value& b);
// Reads and decodes a whole file; every failure is the `invalidFile` refusal.
Result<json::Value> readJSON(const std::string& path);
// readJSON, and the value must be an object.
Result<json::Object> readObj(const std::string& path);
// A deep copy that shares nothing with the original; integers come back as number text, as if
// the value had been written and read back.
json::Value clone(const json::Value& value);

}  // namespace tavrin
