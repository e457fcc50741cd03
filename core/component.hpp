// The components one side runs: the proxy engine and, by role, the forwarding server (relay) or
// the forwarding client (connector). componentKey is their one spelling, in the state table the
// run-state file, the API and the page show, in error prefixes and in rendered file names.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "core/role.hpp"

namespace tavrin {

enum class Component { proxy, forwardServer, forwardClient };

// "sing-box", "frps" or "frpc".
std::string_view componentKey(Component component);
// A step of one component's as an error's prefix names it: "frps config", "sing-box check".
std::string componentStep(Component component, std::string_view step);
// The role's forwarding component: the server on a relay, the client on a connector.
Component forwardComponent(Role role);
// The role's components in start order: the proxy engine first.
std::array<Component, 2> componentsOf(Role role);

// A component's state text ("inactive", "active", "failed"; in a recorded table also
// "unavailable" and "stopped") by component.
using ComponentStates = std::map<Component, std::string>;

}  // namespace tavrin
