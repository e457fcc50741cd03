// Reading nested members of a document without a chain of null checks.
#pragma once

#include <initializer_list>
#include <string_view>

#include "core/json.hpp"

namespace tavrin {

// The member at a dotted path such as {"singBox", "inbound", "tls"}, or nullptr when any step is
// missing or not an object.
inline const json::Value* at(const json::Value* root, std::initializer_list<std::string_view> path) {
  for (std::string_view key : path) {
    if (root == nullptr) return nullptr;
    root = root->find(key);
  }
  return root;
}

inline json::Value* at(json::Value* root, std::initializer_list<std::string_view> path) {
  for (std::string_view key : path) {
    if (root == nullptr) return nullptr;
    root = root->find(key);
  }
  return root;
}

// The text at a path, or nullptr when it is missing or not text.
inline const std::string* textAt(const json::Value* root, std::initializer_list<std::string_view> path) {
  const json::Value* value = at(root, path);
  return value ? value->string() : nullptr;
}

// The value is exactly this text.
inline bool isText(const json::Value* value, std::string_view expected) {
  const std::string* s = value ? value->string() : nullptr;
  return s != nullptr && *s == expected;
}

}  // namespace tavrin
