// The relay (public side): a VLESS/TLS inbound with one identity per user, a forwarding server on
// loopback, and route rules that can only open ports the forwarding server may expose.
#include <algorithm>
#include <set>

#include "core/calendar.hpp"
#include "core/checks.hpp"
#include "core/doc_path.hpp"
#include "core/host_port.hpp"
#include "core/ip.hpp"
#include "store/management.hpp"
#include "store/secrets.hpp"
#include "store/validation.hpp"

namespace tavrin {
namespace {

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

// A user's optional bounds; a past expiry is allowed (the user is simply expired), an instant before
// 1970 is the epoch's.
Result<void> readBounds(const json::Value& user, RelayDocument::User& read) {
  if (const json::Value* enabled = user.find("enabled")) {
    if (!enabled->isBool()) return failConfig("invalidBounds", "user 的 enabled 须为 true 或 false。", 400);
    read.enabled = *enabled == json::Value(true);
  }
  if (const json::Value* expires = user.find("expires")) {
    auto at = expires->isString() ? parseDateTime(*expires->string()) : std::nullopt;
    if (!at) return failConfig("invalidBounds", "user 的 expires 须为带时区的日期时间，如 2027-02-01T00:00:00Z。", 400);
    read.expires = std::max<std::int64_t>(*at, 0);
  }
  if (const json::Value* quota = user.find("quota")) {
    auto bytes = intValue(quota);
    if (!bytes || *bytes < 0) return failConfig("invalidBounds", "user 的 quota 须为不小于 0 的整数字节数。", 400);
    read.quota = *bytes;
  }
  if (const json::Value* day = user.find("quotaResetDay")) {
    auto value = intValue(day);
    if (!value || *value < 1 || *value > 31) return failConfig("invalidBounds", "user 的 quotaResetDay 须为 1–31。", 400);
    read.quotaResetDay = static_cast<int>(*value);
  }
  // A rate of nothing would be a user turned off; a terabyte a second is past any link.
  if (const json::Value* rate = user.find("rate")) {
    auto perSecond = intValue(rate);
    if (!perSecond || *perSecond < 1 || *perSecond > (std::int64_t{1} << 40)) {
      return failConfig("invalidBounds", "user 的 rate 须为 1–1099511627776 字节/秒。", 400);
    }
    read.rate = *perSecond;
  }
  return {};
}

// Step by step the users, each with its own name and its own identity.
Result<std::vector<RelayDocument::User>> readUsers(const json::Value* users, const json::Object& secrets) {
  const json::Array* list = listOf(users, 32);
  if (list == nullptr) return failConfig("invalidFields", "inbound.users 须为 1–32 个。", 400);
  std::vector<RelayDocument::User> read;
  std::set<std::string> names;
  std::set<std::array<std::uint8_t, 16>> identities;  // by value: one id has several spellings
  for (const json::Value& user : *list) {
    if (auto ok = checkKeys(&user, {"name", "uuid", "enabled", "expires", "quota", "quotaResetDay", "rate"}, {"name", "uuid"});
        !ok) {
      return fail(ok.error());
    }
    auto name = identifier(user.find("name"));
    if (!name) return fail(name.error());
    auto identity = secretUUID(secrets, user.find("uuid"));
    if (!identity) return fail(identity.error());
    if (!names.insert(*name).second) return failConfig("duplicateUser", "inbound.users 的 name 重复。", 400);
    if (!identities.insert(*uuidBytes(*identity)).second) {
      return failConfig("sharedIdentity", "每个 user 必须使用不同的 UUID。", 400);
    }
    RelayDocument::User entry;
    entry.name = std::move(*name);
    entry.uuid = std::move(*identity);
    if (auto ok = readBounds(user, entry); !ok) return fail(ok.error());
    read.push_back(std::move(entry));
  }
  return read;
}

Result<void> checkPorts(const std::vector<PortRange>& allowed, const IPEndpoint& inbound, std::int64_t bindPort,
                        const IPEndpoint& manager) {
  const std::int64_t inboundPort = inbound.port;
  const std::int64_t managerPort = manager.port;
  if (inboundPort == bindPort || bindPort == managerPort) {
    return failConfig("portConflict", "inbound、frps.bindPort 与管理监听端口冲突。", 400);
  }
  if (inboundPort == managerPort) {
    // Two loopback listeners of one family may share a port number on different addresses.
    const IPAddress a = inbound.address.unmapped();
    const IPAddress b = manager.address.unmapped();
    bool apart = a.isLoopback() && b.isLoopback() && a.v6 == b.v6 && !sameAddress(a, b);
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
Result<void> checkFrontend(const std::vector<PortRange>& allowed, const IPEndpoint& inbound, std::int64_t bindPort,
                           const ManagementDocument& management) {
  const std::optional<IPEndpoint>& entry = management.frontend;
  if (!entry) return {};
  if (entry->port != inbound.port) return failConfig("invalidFrontend", "公网入口端口须与 inbound.listen_port 一致。", 400);
  if (!inbound.address.isLoopback()) {
    return failConfig("invalidFrontend", "启用公网入口时，inbound.listen 须为回环地址。", 400);
  }
  const IPEndpoint& manager = management.listen;
  bool conflict = endpointConflict(entry->address, entry->port, inbound.host, inbound.port) ||
                  endpointConflict(entry->address, entry->port, manager.host, manager.port) ||
                  endpointConflict(entry->address, entry->port, "127.0.0.1", bindPort) ||
                  (entry->address.isLoopback() && inAny(allowed, entry->port));
  if (conflict) return failConfig("portConflict", "公网入口与 inbound、管理、frps 监听冲突。", 400);
  return {};
}

bool hasUser(const std::vector<RelayDocument::User>& users, const std::string& name) {
  for (const RelayDocument::User& user : users) {
    if (user.name == name) return true;
  }
  return false;
}

// A checked rule as render writes it: its `port` entries (the first ranges ruleRanges gives) and
// its `port_range` texts as written.
RelayDocument::Rule ruleOf(const json::Value& rule, const std::vector<PortRange>& ranges) {
  RelayDocument::Rule read;
  for (const json::Value& name : *rule.find("auth_user")->array()) read.authUsers.push_back(*name.string());
  if (const json::Value* ports = rule.find("port")) {
    read.ports.emplace();
    for (std::size_t i = 0; i < ports->array()->size(); ++i) {
      read.ports->push_back(static_cast<std::uint16_t>(ranges[i].start));  // read by port(): 1-65535
    }
  }
  if (const json::Value* texts = rule.find("port_range")) {
    read.portRanges.emplace();
    for (const json::Value& text : *texts->array()) read.portRanges->push_back(*text.string());
  }
  return read;
}

Result<std::vector<RelayDocument::Rule>> readRules(const json::Value* rules, const std::vector<RelayDocument::User>& users,
                                                   const std::vector<PortRange>& allowed) {
  const json::Array* list = listOf(rules, 64);
  if (list == nullptr) return failConfig("invalidFields", "route.rules 须为 1–64 条。", 400);
  std::vector<RelayDocument::Rule> read;
  for (const json::Value& rule : *list) {
    if (auto ok = checkKeys(&rule, {"auth_user", "port", "port_range"}, {"auth_user"}); !ok) return fail(ok.error());
    const json::Array* authUsers = listOf(rule.find("auth_user"), 32);
    if (authUsers == nullptr) return failConfig("invalidFields", "route rule 的 auth_user 无效。", 400);
    for (const json::Value& name : *authUsers) {
      if (!name.isString() || !hasUser(users, *name.string())) {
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
    read.push_back(ruleOf(rule, *ranges));
  }
  return read;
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

Result<RelayDocument> readRelay(const TlsAssets& assets, const json::Value& document, const json::Object& secrets,
                                const ManagementDocument& management) {
  RelayDocument read;
  const json::Value* inbound = at(&document, {"singBox", "inbound"});
  if (!isText(at(inbound, {"type"}), "vless") || !isText(at(inbound, {"tag"}), "proxy")) {
    return failConfig("invalidProtocol", "Relay 入站固定为 sing-box VLESS（tag proxy）。", 400);
  }
  const std::string* listen = textAt(inbound, {"listen"});
  auto listenAddress = listen ? parseIP(*listen) : std::nullopt;
  if (!listenAddress) return failConfig("invalidListen", "inbound.listen 须为明确的 IP。", 400);
  auto inboundPort = port(at(inbound, {"listen_port"}));
  if (!inboundPort) return fail(inboundPort.error());
  read.inbound.listen = {*listen, std::move(*listenAddress), *inboundPort};
  const json::Value* tls = at(inbound, {"tls"});
  if (const json::Value* enabled = at(tls, {"enabled"}); enabled == nullptr || *enabled != json::Value(true)) {
    return failConfig("invalidTLS", "inbound.tls.enabled 必须为 true。", 400);
  }
  auto serverName = host(at(tls, {"server_name"}));
  if (!serverName) return fail(serverName.error());
  read.inbound.serverName = std::move(*serverName);
  if (const json::Value* publicHost = document.find("publicHost")) {
    auto name = host(publicHost);
    if (!name) return fail(name.error());
    read.publicHost = std::move(*name);
  }
  auto certificate = assets.path(at(tls, {"certificate_path"}));
  if (!certificate) return fail(certificate.error());
  auto key = assets.path(at(tls, {"key_path"}));
  if (!key) return fail(key.error());
  read.inbound.certificatePath = std::move(*certificate);
  read.inbound.keyPath = std::move(*key);
  auto users = readUsers(at(inbound, {"users"}), secrets);
  if (!users) return fail(users.error());
  read.inbound.users = std::move(*users);

  const json::Value* frps = document.find("frps");
  auto bindPort = port(at(frps, {"bindPort"}));
  if (!bindPort) return fail(bindPort.error());
  read.frps.bindPort = *bindPort;
  auto token = secretToken(secrets, at(frps, {"auth", "token"}));
  if (!token) return fail(token.error());
  read.frps.token = std::move(*token);
  auto certFile = assets.path(at(frps, {"transport", "tls", "certFile"}));
  if (!certFile) return fail(certFile.error());
  auto keyFile = assets.path(at(frps, {"transport", "tls", "keyFile"}));
  if (!keyFile) return fail(keyFile.error());
  read.frps.certFile = std::move(*certFile);
  read.frps.keyFile = std::move(*keyFile);
  auto exposed = allowPorts(at(frps, {"allowPorts"}));
  if (!exposed) return fail(exposed.error());
  read.frps.allowPorts = std::move(*exposed);

  const std::vector<PortRange>& open = read.frps.allowPorts;
  if (auto ok = checkPorts(open, read.inbound.listen, *bindPort, management.listen); !ok) return fail(ok.error());
  if (auto ok = checkFrontend(open, read.inbound.listen, *bindPort, management); !ok) return fail(ok.error());

  // The forwarding server's own port is always open to the rules, besides the exposed ranges.
  std::vector<PortRange> allowed{{*bindPort, *bindPort}};
  allowed.insert(allowed.end(), open.begin(), open.end());
  auto rules = readRules(at(&document, {"singBox", "route", "rules"}), read.inbound.users, allowed);
  if (!rules) return fail(rules.error());
  read.rules = std::move(*rules);
  return read;
}

}  // namespace tavrin
