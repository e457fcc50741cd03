#include "core/component.hpp"

namespace tavrin {

std::string_view componentKey(Component component) {
  switch (component) {
    case Component::proxy: return "sing-box";
    case Component::forwardServer: return "frps";
    case Component::forwardClient: return "frpc";
  }
  return "sing-box";
}

std::string componentStep(Component component, std::string_view step) {
  return std::string(componentKey(component)) + " " + std::string(step);
}

Component forwardComponent(Role role) { return role == Role::relay ? Component::forwardServer : Component::forwardClient; }

std::array<Component, 2> componentsOf(Role role) { return {Component::proxy, forwardComponent(role)}; }

}  // namespace tavrin
