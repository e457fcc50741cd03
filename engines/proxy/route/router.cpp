#include "engines/proxy/route/router.hpp"

#include <algorithm>

#include "core/host_port.hpp"
#include "engines/common/options.hpp"

namespace tavrin::proxy {

using engines::childPath;
using engines::indexPath;
using engines::pathError;

namespace {

Result<std::size_t> outboundIndex(const std::vector<std::string>& tags, const std::string& tag, const std::string& path) {
  auto it = std::find(tags.begin(), tags.end(), tag);
  if (it == tags.end()) return fail(pathError(path, "unknown outbound \"" + tag + "\""));
  return static_cast<std::size_t>(it - tags.begin());
}

}  // namespace

Result<Router> Router::compile(const RouteOptions& options, const std::vector<std::string>& outboundTags) {
  Router router;
  for (std::size_t i = 0; i < options.rules.size(); ++i) {
    const RuleOptions& source = options.rules[i];
    std::string path = indexPath("route.rules", i);
    Rule rule;
    rule.users = source.authUser;
    rule.ports = source.port;
    for (std::size_t k = 0; k < source.ipCidr.size(); ++k) {
      const std::string& text = source.ipCidr[k];
      auto prefix = parsePrefix(text);
      if (!prefix) {
        // A bare address stands for itself alone.
        if (auto ip = parseIP(text)) prefix = IPPrefix{*ip, static_cast<unsigned>(ip->bitLength())};
      }
      if (!prefix) return fail(pathError(indexPath(childPath(path, "ip_cidr"), k), "invalid"));
      // An IPv4-mapped prefix covers IPv4 destinations, which are matched unmapped.
      if (prefix->base.v6 && prefix->bits >= 96 && !prefix->base.unmapped().v6) {
        prefix->base = prefix->base.unmapped();
        prefix->bits -= 96;
      }
      rule.prefixes.push_back(*prefix);
    }
    for (std::size_t k = 0; k < source.portRange.size(); ++k) {
      std::string_view text = source.portRange[k];
      auto colon = text.find(':');
      auto first = colon == std::string_view::npos ? std::nullopt : parsePort(text.substr(0, colon));
      auto last = colon == std::string_view::npos ? std::nullopt : parsePort(text.substr(colon + 1));
      if (!first || !last || *first > *last) {
        return fail(pathError(indexPath(childPath(path, "port_range"), k), "invalid"));
      }
      rule.ranges.push_back(PortRange{*first, *last});
    }
    if (source.action == "reject") {
      rule.decision.reject = true;
    } else {
      auto index = outboundIndex(outboundTags, source.outbound, childPath(path, "outbound"));
      if (!index) return fail(index.error());
      rule.decision.outbound = *index;
    }
    router.rules_.push_back(std::move(rule));
  }
  if (options.final) {
    auto index = outboundIndex(outboundTags, *options.final, "route.final");
    if (!index) return fail(index.error());
    router.final_.outbound = *index;
  } else {
    // With no outbound at all nothing can be reached.
    router.final_.reject = outboundTags.empty();
  }
  return router;
}

bool Router::Rule::matches(std::string_view user, const Destination& destination) const {
  if (!users.empty() && std::find(users.begin(), users.end(), user) == users.end()) return false;
  if (!prefixes.empty()) {
    if (!destination.ip) return false;
    IPAddress ip = destination.ip->unmapped();
    if (std::none_of(prefixes.begin(), prefixes.end(), [&](const IPPrefix& p) { return p.contains(ip); })) return false;
  }
  if (!ports.empty() || !ranges.empty()) {
    std::uint16_t port = destination.port;
    bool listed = std::find(ports.begin(), ports.end(), port) != ports.end();
    bool inRange = std::any_of(ranges.begin(), ranges.end(), [&](const PortRange& r) { return r.first <= port && port <= r.last; });
    if (!listed && !inRange) return false;
  }
  return true;
}

RouteDecision Router::decide(std::string_view user, const Destination& destination) const {
  for (const Rule& rule : rules_) {
    if (rule.matches(user, destination)) return rule.decision;
  }
  return final_;
}

}  // namespace tavrin::proxy
