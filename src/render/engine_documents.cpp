#include "render/engine_documents.hpp"

#include <string>

namespace tavrin {
namespace {

json::Array authScopes() { return json::Array{"HeartBeats", "NewWorkConns"}; }

json::Object logSection(const std::string& level) { return json::Object{{"level", level}, {"timestamp", true}}; }

json::Object forwardLog(const std::string& level) { return json::Object{{"to", "console"}, {"level", level}}; }

template <class Item>
json::Array arrayOf(const std::vector<Item>& items) {
  json::Array list;
  for (const Item& item : items) list.emplace_back(item);
  return list;
}

json::Object relayRule(const RelayDocument::Rule& configured) {
  json::Object rule{{"auth_user", arrayOf(configured.authUsers)},
                    {"ip_cidr", json::Array{"127.0.0.1/32"}},
                    {"action", "route"},
                    {"outbound", "direct"}};
  if (configured.ports) {
    json::Array list;
    for (std::uint16_t p : *configured.ports) list.emplace_back(std::int64_t{p});
    rule.emplace("port", std::move(list));
  }
  if (configured.portRanges) rule.emplace("port_range", arrayOf(*configured.portRanges));
  return rule;
}

// A local address the forwarding client may dial: text that names one host and nothing more.
bool usableLocalIP(const std::string& ip) { return !ip.empty() && ip.find_first_of("/\\\n") == std::string::npos; }

// A user as the proxy engine reads it: its bounds only where the document sets them, so a user
// without bounds is written as it always was. The reset day stays with the runtime's usage record.
json::Object vlessUser(const RelayDocument::User& user) {
  json::Object entry{{"name", user.name}, {"uuid", user.uuid}};
  if (!user.enabled) entry.emplace("enabled", false);
  if (user.expires) entry.emplace("expires", *user.expires);
  if (user.quota) entry.emplace("quota", *user.quota);
  if (user.rate) entry.emplace("rate", *user.rate);
  return entry;
}

}  // namespace

EngineDocuments renderRelay(const RelayDocument& document) {
  const RelayDocument::Inbound& inbound = document.inbound;
  json::Array users;
  for (const RelayDocument::User& user : inbound.users) users.emplace_back(vlessUser(user));
  json::Array rules;
  for (const RelayDocument::Rule& rule : document.rules) rules.emplace_back(relayRule(rule));
  rules.emplace_back(json::Object{{"action", "reject"}});

  json::Object inboundDoc{
      {"type", "vless"},
      {"tag", "proxy"},
      {"listen", inbound.listen.host},
      {"listen_port", std::int64_t{inbound.listen.port}},
      {"users", std::move(users)},
      {"tls", json::Object{{"enabled", true},
                           {"server_name", inbound.serverName},
                           {"certificate_path", inbound.certificatePath},
                           {"key_path", inbound.keyPath}}},
  };
  EngineDocuments out;
  out.proxy = json::Object{
      {"log", logSection(document.logLevel)},
      {"inbounds", json::Array{std::move(inboundDoc)}},
      {"outbounds", json::Array{json::Object{{"type", "direct"}, {"tag", "direct"}}}},
      {"route", json::Object{{"rules", std::move(rules)}}},
  };

  const RelayDocument::Frps& frps = document.frps;
  json::Array allowed;
  for (const PortRange& range : frps.allowPorts) {
    if (range.start == range.end) {
      allowed.emplace_back(json::Object{{"single", range.start}});
    } else {
      allowed.emplace_back(json::Object{{"start", range.start}, {"end", range.end}});
    }
  }
  out.forward = json::Object{
      {"bindAddr", "127.0.0.1"},
      {"bindPort", std::int64_t{frps.bindPort}},
      {"proxyBindAddr", "127.0.0.1"},
      {"auth", json::Object{{"method", "token"}, {"token", frps.token}, {"additionalScopes", authScopes()}}},
      {"transport",
       json::Object{{"tls", json::Object{{"force", true}, {"certFile", frps.certFile}, {"keyFile", frps.keyFile}}}}},
      {"allowPorts", std::move(allowed)},
      {"log", forwardLog(document.logLevel)},
  };
  return out;
}

Result<EngineDocuments> renderHome(const HomeDocument& document) {
  const HomeDocument::Outbound& outbound = document.outbound;
  json::Object outboundTLS{{"enabled", true}, {"server_name", outbound.serverName}};
  if (!outbound.certificate.empty()) outboundTLS.emplace("certificate", outbound.certificate);

  EngineDocuments out;
  out.proxy = json::Object{
      {"log", logSection(document.logLevel)},
      {"inbounds", json::Array{json::Object{{"type", "socks"},
                                            {"tag", "socks"},
                                            {"listen", "127.0.0.1"},
                                            {"listen_port", std::int64_t{document.socksPort}}}}},
      {"outbounds", json::Array{json::Object{
                        {"type", "vless"},
                        {"tag", "relay"},
                        {"server", outbound.server},
                        {"server_port", std::int64_t{outbound.serverPort}},
                        {"uuid", outbound.uuid},
                        {"tls", std::move(outboundTLS)},
                    }}},
      {"route", json::Object{{"final", "relay"}}},
  };

  const HomeDocument::Frpc& frpc = document.frpc;
  json::Array proxies;
  for (const HomeDocument::Proxy& proxy : frpc.proxies) {
    if (!usableLocalIP(proxy.localIP)) return failPlain("invalid localIP");
    proxies.emplace_back(json::Object{
        {"name", proxy.name},
        {"type", "tcp"},
        {"localIP", proxy.localIP},
        {"localPort", std::int64_t{proxy.localPort}},
        {"remotePort", std::int64_t{proxy.remotePort}},
        {"healthCheck", json::Object{{"type", "tcp"}, {"intervalSeconds", 10}}},
    });
  }
  out.forward = json::Object{
      {"serverAddr", "127.0.0.1"},
      {"serverPort", std::int64_t{frpc.serverPort}},
      {"loginFailExit", false},
      {"auth", json::Object{{"method", "token"}, {"token", frpc.token}, {"additionalScopes", authScopes()}}},
      {"transport", json::Object{{"protocol", "tcp"},
                                 {"proxyURL", "socks5://127.0.0.1:" + std::to_string(document.socksPort)},
                                 {"tls", json::Object{{"enable", true},
                                                      {"serverName", frpc.serverName},
                                                      {"trustedCaFile", frpc.trustedCaFile}}}}},
      {"log", forwardLog(document.logLevel)},
      {"proxies", std::move(proxies)},
  };
  if (!frpc.user.empty()) out.forward.emplace("user", frpc.user);
  return out;
}

}  // namespace tavrin
