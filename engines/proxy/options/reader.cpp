// readOptions: the engine document (`log`, `inbounds`, `outbounds`, `route`) into Options.
#include <algorithm>
#include <array>
#include <string_view>

#include "engines/common/options.hpp"
#include "engines/proxy/engine.hpp"
#include "engines/proxy/options/kinds.hpp"

namespace tavrin::proxy {
namespace {

using engines::indexPath;
using engines::OptionObject;
using engines::pathError;

constexpr std::array<std::string_view, 8> logLevels = {"trace", "debug", "info", "warn", "warning", "error", "fatal", "panic"};

Result<LogOptions> readLog(const OptionObject& top) {
  LogOptions log;
  auto f = top.child("log", {"disabled", "level", "timestamp"});
  if (!f) return fail(f.error());
  if (auto r = f->boolean("disabled", log.disabled); !r) return fail(r.error());
  if (auto r = f->boolean("timestamp", log.timestamp); !r) return fail(r.error());
  // Read into an empty local rather than into log.level, so that an absent key and an empty string
  // both keep the default "info".
  std::string level;
  if (auto r = f->string("level", level); !r) return fail(r.error());
  if (!level.empty()) {
    if (std::find(logLevels.begin(), logLevels.end(), level) == logLevels.end()) {
      return fail(pathError("log.level", "unknown level \"" + level + "\""));
    }
    // Both spellings are accepted but one is stored, so two documents that differ only in this
    // give equal options.
    log.level = level == "warning" ? "warn" : level;
  }
  return log;
}

// The action decides whether `outbound` is required or refused, so it is read first. An absent
// action keeps the struct's default "route" and therefore needs an outbound: {"port": [443]} alone
// fails, and with "action": "reject" it passes.
Result<RuleOptions> readRule(const json::Value& value, const std::string& path) {
  auto f = OptionObject::open(value, path, {"auth_user", "ip_cidr", "port", "port_range", "action", "outbound"});
  if (!f) return fail(f.error());
  RuleOptions rule;
  if (auto r = f->strings("auth_user", rule.authUser); !r) return fail(r.error());
  // Address ranges, like the port ranges below, are kept as text; only their being strings is
  // checked here.
  if (auto r = f->strings("ip_cidr", rule.ipCidr); !r) return fail(r.error());
  if (auto r = f->ports("port", rule.port); !r) return fail(r.error());
  if (auto r = f->strings("port_range", rule.portRange); !r) return fail(r.error());
  if (auto r = f->string("action", rule.action); !r) return fail(r.error());
  if (rule.action == "route") {
    if (auto r = f->string("outbound", rule.outbound, true); !r) return fail(r.error());
  } else if (rule.action == "reject") {
    // The key's presence is enough to refuse it, whatever its value.
    if (f->get("outbound") != nullptr) return fail(pathError(f->pathOf("outbound"), "not allowed with action \"reject\""));
  } else {
    return fail(pathError(f->pathOf("action"), "unknown action \"" + rule.action + "\""));
  }
  return rule;
}

Result<RouteOptions> readRoute(const OptionObject& top) {
  RouteOptions route;
  auto f = top.child("route", {"rules", "final"});
  if (!f) return fail(f.error());
  auto rules = f->array("rules");
  if (!rules) return fail(rules.error());
  // Rules are stored in the document's order, and an error in the first one is reported under
  // "route.rules[0]".
  for (std::size_t i = 0; i < (*rules)->size(); ++i) {
    auto rule = readRule((**rules)[i], indexPath("route.rules", i));
    if (!rule) return fail(rule.error());
    route.rules.push_back(std::move(*rule));
  }
  // Set only when the key is present: an absent `final` stays nullopt, which stands for the first
  // outbound, while an empty string is kept as a given name.
  if (f->get("final") != nullptr) {
    std::string final;
    if (auto r = f->string("final", final); !r) return fail(r.error());
    route.final = std::move(final);
  }
  return route;
}

}  // namespace

// Reads section by section and returns at the first error, so a caller gets a complete set of
// options or none. Names are not compared across sections: a rule may name an outbound that the
// document lacks and still be read here.
Result<Options> readOptions(std::string_view documentBytes) {
  auto document = decodeJSON(documentBytes);
  if (!document) return fail(document.error().wrap("document"));
  // The empty path stands for the document itself, so paths below it start at a section's name, as
  // in "inbounds[0].type".
  auto top = OptionObject::open(*document, "", {"log", "inbounds", "outbounds", "route"});
  if (!top) return fail(top.error());

  Options options;
  auto log = readLog(*top);
  if (!log) return fail(log.error());
  options.log = std::move(*log);

  auto inbounds = top->array("inbounds");
  if (!inbounds) return fail(inbounds.error());
  for (std::size_t i = 0; i < (*inbounds)->size(); ++i) {
    auto inbound = readInbound((**inbounds)[i], indexPath("inbounds", i));
    if (!inbound) return fail(inbound.error());
    options.inbounds.push_back(std::move(*inbound));
  }
  auto outbounds = top->array("outbounds");
  if (!outbounds) return fail(outbounds.error());
  // The order matters beyond error paths: the first outbound is the one used when the route names
  // no `final`.
  for (std::size_t i = 0; i < (*outbounds)->size(); ++i) {
    auto outbound = readOutbound((**outbounds)[i], indexPath("outbounds", i));
    if (!outbound) return fail(outbound.error());
    options.outbounds.push_back(std::move(*outbound));
  }
  // Read last, but it does not depend on the lists above.
  auto route = readRoute(*top);
  if (!route) return fail(route.error());
  options.route = std::move(*route);
  return options;
}

}  // namespace tavrin::proxy
