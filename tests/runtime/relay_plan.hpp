// Checked plans of real state directories on ports that were free a moment ago, for the runtime's tests.
#pragma once

#include <string>

#include "core/json.hpp"
#include "render/plan.hpp"
#include "store/store.hpp"

namespace tavrin::test {

struct RelayPorts {
  int proxy = 0;    // the VLESS inbound
  int control = 0;  // the forwarding server's control port
  int remote = 0;   // the one port clients may open
};

RelayPorts freeRelayPorts();

// Moves a relay document onto loopback and the given ports: the home user may reach the control
// port, the app user the remote port.
void placeRelay(json::Value& document, const RelayPorts& ports);

// A ready relay document placed on `ports`, turned into a checked plan; fails the test otherwise.
Plan relayPlan(const Store& store, const RelayPorts& ports);

}  // namespace tavrin::test
