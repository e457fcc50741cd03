// Typed reading of the engine documents. Every refusal names the key path it is about
// ("transport.tls.certFile: must be text"), because the documents are machine-written and a
// person reading the check's error needs to find the offending key.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavrin::forward::fields {

// The object at `path` (an absent value gives an empty object), refusing any key not listed.
Result<const json::Object*> strictObject(const json::Value* value, const std::string& path,
                                         std::initializer_list<std::string_view> known);

// The member `key`, or nullptr when it is absent.
const json::Value* member(const json::Object& obj, std::string_view key);

std::string join(const std::string& path, std::string_view key);

// Each reader leaves `out` at its default when the key is absent.
Result<void> readText(const json::Object& obj, const std::string& path, std::string_view key, std::string& out);
Result<void> readBool(const json::Object& obj, const std::string& path, std::string_view key, bool& out);
Result<void> readInt(const json::Object& obj, const std::string& path, std::string_view key, std::int64_t min,
                     std::int64_t max, std::int64_t& out);
Result<void> readPort(const json::Object& obj, const std::string& path, std::string_view key, int& out);
Result<void> readTextList(const json::Object& obj, const std::string& path, std::string_view key,
                          std::vector<std::string>& out);

Error refuse(const std::string& path, std::string_view why);

}  // namespace tavrin::forward::fields
