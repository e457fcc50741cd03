// A relay document that passes validation, for tests that need one to save, validate or change.
#pragma once

#include "core/json.hpp"
#include "store/store.hpp"

namespace tavrin::test {

// The blank relay document with the test certificate and key imported for the proxy and the
// forwarding server; its secret fields are still empty.
json::Value relayWithTLS(const Store& store);

// A secret update that gives both users of the blank document ("home", "app") an identity and sets
// the forwarding token, with fresh values on every call.
json::Object relaySecretUpdate();

struct ReadyRelay {
  json::Value document;  // refers to its secrets by reference
  json::Object secrets;  // the values, keyed by reference
};
ReadyRelay readyRelay(const Store& store);

}  // namespace tavrin::test
