// Rule routing: rules are tried in order and the first that matches decides. Within a rule every
// listed kind of condition must hold: the user, the destination IP prefix, and the port group (a
// listed port or a port range, either may match). Without a match `final` decides.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/ip.hpp"
#include "engines/proxy/options/options.hpp"
#include "engines/proxy/protocol/destination.hpp"

namespace tavrin::proxy {

struct RouteDecision {
  bool reject = false;
  std::size_t outbound = 0;  // index into the engine's outbounds when not rejected
};

class Router {
 public:
  // Every rule's prefixes and ranges must parse, and every named outbound must be one of `outboundTags`.
  static Result<Router> compile(const RouteOptions& options, const std::vector<std::string>& outboundTags);

  RouteDecision decide(std::string_view user, const Destination& destination) const;

 private:
  struct PortRange {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
  };
  struct Rule {
    std::vector<std::string> users;
    std::vector<IPPrefix> prefixes;
    std::vector<std::uint16_t> ports;
    std::vector<PortRange> ranges;
    RouteDecision decision;
    bool matches(std::string_view user, const Destination& destination) const;
  };

  std::vector<Rule> rules_;
  RouteDecision final_;
};

}  // namespace tavrin::proxy
