#include "manager/route_table.hpp"

namespace tavrin {
namespace {

bool matches(const Route& route, std::string_view target) {
  if (target == route.target) return true;
  return route.match == Match::family && target.size() > route.target.size() && target.starts_with(route.target) &&
         target[route.target.size()] == '/';
}

}  // namespace

const Route* findRoute(std::span<const Route> routes, std::string_view method, std::string_view target) {
  const Route* family = nullptr;
  for (const Route& route : routes) {
    if (route.method != method || !matches(route, target)) continue;
    if (route.target == target) return &route;
    if (family == nullptr) family = &route;
  }
  return family;
}

Lane laneOf(std::span<const Route> routes, std::string_view method, std::string_view target) {
  if (method != "GET" && method != "POST") return Lane::inline_;
  const Route* route = findRoute(routes, method, target);
  return route == nullptr ? Lane::read : route->lane;
}

}  // namespace tavrin
