#include "store/store_helpers.hpp"

#include <filesystem>
#include <stdexcept>

#include "engine_plan/open_store.hpp"

namespace tavrin::test {

std::unique_ptr<Store> openTestStore(const TempDir& temp, const std::string& role) {
  auto store = NewStore(temp / "state", role);
  if (!store) throw std::runtime_error("NewStore: " + store.error().text());
  return std::move(*store);
}

json::Value parseJSON(std::string_view text) {
  auto value = decodeJSON(text);
  if (!value) throw std::runtime_error("test JSON: " + value.error().text());
  return *value;
}

namespace {

json::Object& parentOf(json::Value& document, std::initializer_list<std::string_view> path) {
  json::Value* at = &document;
  auto last = path.end() - 1;
  for (auto key = path.begin(); key != last; ++key) {
    at = at->find(*key);
    if (at == nullptr) throw std::runtime_error("test path: missing " + std::string(*key));
  }
  return *at->object();
}

}  // namespace

void setAt(json::Value& document, std::initializer_list<std::string_view> path, json::Value value) {
  parentOf(document, path)[std::string(*(path.end() - 1))] = std::move(value);
}

void eraseAt(json::Value& document, std::initializer_list<std::string_view> path) {
  auto& parent = parentOf(document, path);
  parent.erase(parent.find(*(path.end() - 1)));
}

std::string importPEM(const Store& store, const std::string& kind, const std::string& content) {
  json::Value kindValue(kind);
  json::Value contentValue(content);
  auto path = store.tls().import(&kindValue, &contentValue);
  if (!path) throw std::runtime_error("import: " + path.error().text());
  return *path;
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string name = fs::relative(entry.path(), dir).string();
    if (entry.is_symlink()) {
      files[name] = "<link " + fs::read_symlink(entry.path()).string() + ">";
    } else if (entry.is_regular_file()) {
      files[name] = readFile(entry.path().string());
    } else {
      files[name] = "<other>";
    }
  }
  return files;
}

}  // namespace tavrin::test
