// The engine documents of one side, derived from a validated configuration document: the proxy
// engine's and the forwarding server's (relay) or forwarding client's (connector).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavrin {

struct EngineDocuments {
  json::Object proxy;    // the proxy engine ("sing-box")
  json::Object forward;  // the forwarding server ("frps") or client ("frpc")
};

// The absolute path of the imported TLS file a document field names ("tls/<name>"); the state
// directory that holds them is the store's.
using TLSPathOf = std::function<Result<std::string>(const json::Value* field)>;

// Both expect a document that passed the store's validation with the same secrets.
Result<EngineDocuments> renderRelay(const TLSPathOf& tlsPath, const json::Value& document, const json::Object& secrets);
Result<EngineDocuments> renderHome(const TLSPathOf& tlsPath, const json::Value& document, const json::Object& secrets);

// Each element as a 64-bit integer (0 for one that is not an integer); empty for a non-list.
std::vector<std::int64_t> ints(const json::Value* list);

}  // namespace tavrin
