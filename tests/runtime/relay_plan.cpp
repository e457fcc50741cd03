/*
 * Moves a ready relay document onto three free loopback ports and has the store turn it into a
 * plan the runtime can start. The steps can also be used singly, when a test wants to change the
 * document before planning.
 */
#include "runtime/relay_plan.hpp"

#include <gtest/gtest.h>

#include "store/relay_fixture.hpp"
#include "store/store_helpers.hpp"
#include "support/loopback.hpp"

namespace tavrin::test {

RelayPorts freeRelayPorts() {
  // Separate calls may return the same port, so repeats are drawn again until the three differ.
  RelayPorts ports{freePort(), freePort(), freePort()};
  while (ports.control == ports.proxy) ports.control = freePort();
  while (ports.remote == ports.proxy || ports.remote == ports.control) ports.remote = freePort();
  return ports;
}

void placeRelay(json::Value& document, const RelayPorts& ports) {
  setAt(document, {"singBox", "inbound", "listen"}, "127.0.0.1");
  setAt(document, {"singBox", "inbound", "listen_port"}, ports.proxy);
  setAt(document, {"frps", "bindPort"}, ports.control);
  // The same port stands in the app user's rule below: one entry lets it be opened, the other lets
  // the user reach it.
  setAt(document, {"frps", "allowPorts"}, json::Array{json::Object{{"single", ports.remote}}});
  setAt(document, {"singBox", "route", "rules"},
        json::Array{json::Object{{"auth_user", json::Array{"home"}}, {"port", json::Array{ports.control}}},
                    json::Object{{"auth_user", json::Array{"app"}}, {"port", json::Array{ports.remote}}}});
}

Plan relayPlan(const Store& store, const RelayPorts& ports) {
  auto ready = readyRelay(store);
  placeRelay(ready.document, ports);
  auto plan = store.plan(clone(ready.document), ready.secrets);
  EXPECT_TRUE(plan) << plan.error().text();
  // A function that returns a value cannot use ASSERT, so a refused plan is recorded as a failure
  // and an empty one returned.
  return plan ? *plan : Plan{};
}

}  // namespace tavrin::test
