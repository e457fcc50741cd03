// The two start-up steps of the serve command that decide what runs: the management settings the
// manager starts with, and the start of the last applied revision.
#pragma once

#include "core/error.hpp"
#include "core/json.hpp"
#include "store/management_settings.hpp"

namespace tavrin {
class Runtime;
class Store;
}  // namespace tavrin

namespace tavrin::cli {

struct SettledManagement {
  ManagementSettings settings;  // what the manager and the public entry run with
  // The object before a desktop child's own loopback override: what a saved document's settings
  // are compared with, since the override is no change of the settings.
  json::Object settled;
};

// The saved `management` object; a document that cannot be loaded (or, when it exposes the manager
// beyond loopback or enables the public entry, validated) gives the blank document's settings on
// 127.0.0.1 instead, and the files stay as they are. A desktop child always listens on plain HTTP
// on 127.0.0.1, on a port of the system's choosing. Refused when the object in use has no usable
// listen address or port.
Result<SettledManagement> settleManagement(const Store& store, bool desktopChild);

// Starts the engines of the revision in last-good.json, holding the store's apply lock so an apply
// from the manager waits; failures (a damaged last-good.json among them, which stays as it is) are
// logged and recorded in the component states, never raised.
void startApplied(const Store& store, Runtime& runtime);

}  // namespace tavrin::cli
