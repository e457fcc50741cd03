// Small helpers shared by the store's tests: a store in a temporary folder, edits of documents by
// key path, and a snapshot of a folder to show that a refusal changed nothing.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::test {

std::unique_ptr<Store> openTestStore(const TempDir& temp, const std::string& role);

json::Value parseJSON(std::string_view text);

// Replaces (or adds) the member at a key path; the objects on the way must exist.
void setAt(json::Value& document, std::initializer_list<std::string_view> path, json::Value value);
// Removes the member at a key path.
void eraseAt(json::Value& document, std::initializer_list<std::string_view> path);

// Imports PEM content and returns its "tls/<name>" path; fails the test when refused.
std::string importPEM(const Store& store, const std::string& kind, const std::string& content);

// Every file below a folder (relative path -> bytes); folders and links are listed with a marker.
std::map<std::string, std::string> snapshot(const std::string& dir);

// The code of a failed result ("" when it succeeded).
template <class T>
std::string codeOf(const Result<T>& result) {
  if (result) return "";
  const ConfigError* coded = result.error().configError();
  return coded ? coded->Code : "plain: " + result.error().text();
}

template <class T>
std::string messageOf(const Result<T>& result) {
  return result ? "" : result.error().text();
}

}  // namespace tavrin::test
