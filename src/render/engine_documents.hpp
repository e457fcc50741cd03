// The engine documents of one side, derived from a read configuration document: the proxy
// engine's and the forwarding server's (relay) or forwarding client's (connector).
#pragma once

#include "core/error.hpp"
#include "core/json.hpp"
#include "render/role_documents.hpp"

namespace tavrin {

struct EngineDocuments {
  json::Object proxy;    // the proxy engine ("sing-box")
  json::Object forward;  // the forwarding server ("frps") or client ("frpc")
};

EngineDocuments renderRelay(const RelayDocument& document);
// Refuses a proxy's local address that is not one host.
Result<EngineDocuments> renderHome(const HomeDocument& document);

}  // namespace tavrin
