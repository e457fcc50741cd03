// The relay (public side): a VLESS/TLS inbound with one identity per user, a forwarding server on
// loopback, and route rules that can only open ports the forwarding server may expose.
#include <set>

#include "core/checks.hpp"
#include "core/doc_path.hpp"
#include "core/host_port.hpp"
#include "core/ip.hpp"
#include "store/management.hpp"
#include "store/secrets.hpp"
#include "store/validation.hpp"

namespace tavrin {
namespace {

std::optional<IPAddress> ipOf(const json::Value* value) {
  const std::string* s = value ? value->string() : nullptr;
  return s ? parseIP(*s) : std::nullopt;
}

bool inAny(const std::vector<PortRange>& ranges, std::int64_t port) {
  for (const PortRange& range : ranges) {
    if (range.contains(port)) return true;
  }
  return false;
}

// One end of a "start:end" range as the proxy engine reads it: digits, a sign allowed.
std::optional<std::int64_t> rangeEnd(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  auto value = parseDigits(text);
  if (!value) return std::nullopt;
  return negative ? -*value : *value;
}

std::optional<PortRange> textRange(const json::Value& entry) {
  const std::string* s = entry.string();
  if (s == nullptr) return std::nullopt;
  auto colon = s->find(':');
  if (colon == std::string::npos || s->find(':', colon + 1) != std::string::npos) return std::nullopt;
  auto start = rangeEnd(std::string_view(*s).substr(0, colon));
  auto end = rangeEnd(std::string_view(*s).substr(colon + 1));
  if (!start || !end || *start < 1 || *end > 65535 || *end < *start) return std::nullopt;
  return PortRange{*start, *end};
}

// Step by step the users, each with its own name and its own identity; returns their names.
Result<std::set<std::string>> checkUsers(const json::Value* users, const json::Object& secrets) {
  const json::Array* list = listOf(users, 32);
  if (list == nullptr) return failConfig("invalidFields", "inbound.users 须为 1–32 个。", 400);
  std::set<std::string> names;
  std::set<std::array<std::uint8_t, 16>> identities;  // by value: one id has several spellings
  for (const json::Value& user : *list) {
    if (auto ok = checkKeys(&user, {"name", "uuid"}, {"name", "uuid"}); !ok) return fail(ok.error());
    auto name = identifier(user.find("name"));
    if (!name) return fail(name.error());
    auto identity = secretUUID(secrets, user.find("uuid"));
    if (!identity) return fail(identity.error());
    if (!names.insert(*name).second) return failConfig("duplicateUser", "inbound.users 的 name 重复。", 400);
    if (!identities.insert(*uuidBytes(*identity)).second) {
      return failConfig("sharedIdentity", "每个 user 必须使用不同的 UUID。", 400);
    }
  }
  return names;
}

Result<void> checkPorts(const json::Value& document, const std::vector<PortRange>& allowed, std::int64_t inboundPort,
                        std::int64_t bindPort, std::int64_t managerPort) {
  if (inboundPort == bindPort || bindPort == managerPort) {
    return failConfig("portConflict", "inbound、frps.bindPort 与管理监听端口冲突。", 400);
  }
  if (inboundPort == managerPort) {
    // Two loopback listeners of one family may share a port number on different addresses.
    auto inbound = ipOf(at(&document, {"singBox", "inbound", "listen"}));
    auto manager = ipOf(at(&document, {"management", "listen"}));
    bool apart = inbound && manager && inbound->isLoopback() && manager->isLoopback() &&
                 inbound->unmapped().v6 == manager->unmapped().v6 && !sameAddress(inbound->unmapped(), manager->unmapped());
    if (!apart) return failConfig("portConflict", "inbound 与管理监听端口冲突。", 400);
  }
  for (std::int64_t port : {inboundPort, bindPort, managerPort}) {
    if (inAny(allowed, port)) {
      return failConfig("portConflict", "frps.allowPorts 不能包含 inbound、bindPort 或管理端口。", 400);
    }
  }
  return {};
}

// The public TLS entry takes the inbound's port on a public address and hands proxy connections to
// the inbound on loopback; nothing else may listen where the entry does.
Result<void> checkFrontend(const json::Value& document, const std::vector<PortRange>& allowed, std::int64_t inboundPort,
                           std::int64_t bindPort, std::int64_t managerPort) {
  auto entry = frontendEndpoint(document.find("management"));
  if (!entry) return {};
  if (entry->port != inboundPort) return failConfig("invalidFrontend", "公网入口端口须与 inbound.listen_port 一致。", 400);
  const std::string* inboundListen = textAt(&document, {"singBox", "inbound", "listen"});
  auto inbound = ipOf(at(&document, {"singBox", "inbound", "listen"}));
  if (!inbound || !inbound->isLoopback()) {
    return failConfig("invalidFrontend", "启用公网入口时，inbound.listen 须为回环地址。", 400);
  }
  const std::string* managerListen = textAt(&document, {"management", "listen"});
  bool conflict = endpointConflict(entry->address, entry->port, *inboundListen, inboundPort) ||
                  endpointConflict(entry->address, entry->port, managerListen ? *managerListen : "", managerPort) ||
                  endpointConflict(entry->address, entry->port, "127.0.0.1", bindPort) ||
                  (entry->address.isLoopback() && inAny(allowed, entry->port));
  if (conflict) return failConfig("portConflict", "公网入口与 inbound、管理、frps 监听冲突。", 400);
  return {};
}

Result<void> checkRules(const json::Value* rules, const std::set<std::string>& users,
                        const std::vector<PortRange>& allowed) {
  const json::Array* list = listOf(rules, 64);
  if (list == nullptr) return failConfig("invalidFields", "route.rules 须为 1–64 条。", 400);
  for (const json::Value& rule : *list) {
    if (auto ok = checkKeys(&rule, {"auth_user", "port", "port_range"}, {"auth_user"}); !ok) return ok;
    const json::Array* authUsers = listOf(rule.find("auth_user"), 32);
    if (authUsers == nullptr) return failConfig("invalidFields", "route rule 的 auth_user 无效。", 400);
    for (const json::Value& name : *authUsers) {
      if (!name.isString() || !users.contains(*name.string())) {
        return failConfig("unknownUser", "route rule 引用了不存在的 user。", 400);
      }
    }
    auto ranges = ruleRanges(rule);
    if (!ranges) return fail(ranges.error());
    for (const PortRange& range : *ranges) {
      bool admitted = false;
      for (const PortRange& open : allowed) admitted = admitted || open.contains(range);
      if (!admitted) {
        return failConfig("unauthorizedPort", "route rule 只能放行 frps.bindPort 或 frps.allowPorts 内的端口。", 400);
      }
    }
  }
  return {};
}

}  // namespace

Result<std::vector<PortRange>> ruleRanges(const json::Value& rule) {
  std::vector<PortRange> ranges;
  if (const json::Value* ports = rule.find("port")) {
    const json::Array* list = listOf(ports, 64);
    if (list == nullptr) return failConfig("invalidFields", "route rule 的 port 无效。", 400);
    for (const json::Value& entry : *list) {
      auto p = port(&entry);
      if (!p) return fail(p.error());
      ranges.push_back({*p, *p});
    }
  }
  if (const json::Value* texts = rule.find("port_range")) {
    const json::Array* list = listOf(texts, 64);
    if (list == nullptr) return failConfig("invalidFields", "route rule 的 port_range 无效。", 400);
    for (const json::Value& entry : *list) {
      auto range = textRange(entry);
      if (!range) return failConfig("invalidPort", "port_range 格式为 \"起始:结束\"。", 400);
      ranges.push_back(*range);
    }
  }
  if (ranges.empty()) return failConfig("invalidFields", "route rule 须包含 port 或 port_range。", 400);
  return ranges;
}

Result<void> validateRelay(const TlsAssets& assets, const json::Value& document, const json::Object& secrets) {
  const json::Value* inbound = at(&document, {"singBox", "inbound"});
  if (!isText(at(inbound, {"type"}), "vless") || !isText(at(inbound, {"tag"}), "proxy")) {
    return failConfig("invalidProtocol", "Relay 入站固定为 sing-box VLESS（tag proxy）。", 400);
  }
  if (!ipOf(at(inbound, {"listen"}))) return failConfig("invalidListen", "inbound.listen 须为明确的 IP。", 400);
  auto inboundPort = port(at(inbound, {"listen_port"}));
  if (!inboundPort) return fail(inboundPort.error());
  const json::Value* tls = at(inbound, {"tls"});
  if (const json::Value* enabled = at(tls, {"enabled"}); enabled == nullptr || *enabled != json::Value(true)) {
    return failConfig("invalidTLS", "inbound.tls.enabled 必须为 true。", 400);
  }
  if (auto ok = host(at(tls, {"server_name"})); !ok) return fail(ok.error());
  if (const json::Value* publicHost = document.find("publicHost")) {
    if (auto ok = host(publicHost); !ok) return fail(ok.error());
  }
  for (const char* key : {"certificate_path", "key_path"}) {
    if (auto ok = assets.path(at(tls, {key})); !ok) return fail(ok.error());
  }
  auto users = checkUsers(at(inbound, {"users"}), secrets);
  if (!users) return fail(users.error());

  const json::Value* frps = document.find("frps");
  auto bindPort = port(at(frps, {"bindPort"}));
  if (!bindPort) return fail(bindPort.error());
  if (auto ok = secretToken(secrets, at(frps, {"auth", "token"})); !ok) return fail(ok.error());
  for (const char* key : {"certFile", "keyFile"}) {
    if (auto ok = assets.path(at(frps, {"transport", "tls", key})); !ok) return fail(ok.error());
  }
  auto exposed = allowPorts(at(frps, {"allowPorts"}));
  if (!exposed) return fail(exposed.error());
  // Checked with the management settings already; read again for the conflicts below.
  auto managerPort = port(at(&document, {"management", "port"}));
  if (!managerPort) return fail(managerPort.error());

  if (auto ok = checkPorts(document, *exposed, *inboundPort, *bindPort, *managerPort); !ok) return ok;
  if (auto ok = checkFrontend(document, *exposed, *inboundPort, *bindPort, *managerPort); !ok) return ok;

  // The forwarding server's own port is always open to the rules, besides the exposed ranges.
  std::vector<PortRange> allowed{{*bindPort, *bindPort}};
  allowed.insert(allowed.end(), exposed->begin(), exposed->end());
  return checkRules(at(&document, {"singBox", "route", "rules"}), *users, allowed);
}

}  // namespace tavrin
