#include "render/engine_documents.hpp"

#include <string>

#include "core/checks.hpp"
#include "core/doc_path.hpp"
#include "render/port_ranges.hpp"

namespace tavrin {
namespace {

// The value the secrets hold under the reference stored at `reference`; null when it resolves to
// nothing (validation refuses such a document before any rendering).
json::Value secretOf(const json::Value* reference, const json::Object& secrets) {
  const std::string* ref = reference ? reference->string() : nullptr;
  if (ref == nullptr) return nullptr;
  auto found = secrets.find(*ref);
  return found == secrets.end() ? json::Value() : found->second;
}

json::Value unchanged(const json::Value* value) { return value ? *value : json::Value(); }

std::string textOrEmpty(const json::Value* value) {
  const std::string* s = value ? value->string() : nullptr;
  return s ? *s : std::string();
}

json::Array authScopes() { return json::Array{"HeartBeats", "NewWorkConns"}; }

json::Object logSection(const json::Value& document) {
  return json::Object{{"level", textOrEmpty(at(&document, {"log", "level"}))}, {"timestamp", true}};
}

json::Object forwardLog(const json::Value& document) {
  return json::Object{{"to", "console"}, {"level", unchanged(at(&document, {"log", "level"}))}};
}

const json::Array& listAt(const json::Value& document, std::initializer_list<std::string_view> path) {
  static const json::Array none;
  const json::Value* value = at(&document, path);
  const json::Array* list = value ? value->array() : nullptr;
  return list ? *list : none;
}

json::Object relayRule(const json::Value& configured) {
  json::Object rule{{"auth_user", unchanged(configured.find("auth_user"))},
                    {"ip_cidr", json::Array{"127.0.0.1/32"}},
                    {"action", "route"},
                    {"outbound", "direct"}};
  if (const json::Value* ports = configured.find("port")) {
    json::Array list;
    for (std::int64_t p : ints(ports)) list.emplace_back(p);
    rule.emplace("port", std::move(list));
  }
  if (const json::Value* ranges = configured.find("port_range")) rule.emplace("port_range", *ranges);
  return rule;
}

// A local address the forwarding client may dial: text that names one host and nothing more.
bool usableLocalIP(const json::Value* value) {
  const std::string* ip = value ? value->string() : nullptr;
  return ip != nullptr && !ip->empty() && ip->find_first_of("/\\\n") == std::string::npos;
}

}  // namespace

std::vector<std::int64_t> ints(const json::Value* list) {
  std::vector<std::int64_t> out;
  const json::Array* items = list ? list->array() : nullptr;
  if (items == nullptr) return out;
  for (const json::Value& item : *items) out.push_back(intValue(&item).value_or(0));
  return out;
}

Result<EngineDocuments> renderRelay(const TLSPathOf& tlsPath, const json::Value& document, const json::Object& secrets) {
  const json::Value* inbound = at(&document, {"singBox", "inbound"});
  auto certificate = tlsPath(at(inbound, {"tls", "certificate_path"}));
  if (!certificate) return fail(certificate.error());
  auto key = tlsPath(at(inbound, {"tls", "key_path"}));
  if (!key) return fail(key.error());

  json::Array users;
  for (const json::Value& user : listAt(document, {"singBox", "inbound", "users"})) {
    users.emplace_back(json::Object{{"name", unchanged(user.find("name"))}, {"uuid", secretOf(user.find("uuid"), secrets)}});
  }
  json::Array rules;
  for (const json::Value& rule : listAt(document, {"singBox", "route", "rules"})) rules.emplace_back(relayRule(rule));
  rules.emplace_back(json::Object{{"action", "reject"}});

  auto listenPort = port(at(inbound, {"listen_port"}));
  if (!listenPort) return fail(listenPort.error());
  json::Object inboundDoc{
      {"type", "vless"},
      {"tag", "proxy"},
      {"listen", unchanged(at(inbound, {"listen"}))},
      {"listen_port", *listenPort},
      {"users", std::move(users)},
      {"tls", json::Object{{"enabled", true},
                           {"server_name", unchanged(at(inbound, {"tls", "server_name"}))},
                           {"certificate_path", *certificate},
                           {"key_path", *key}}},
  };
  EngineDocuments out;
  out.proxy = json::Object{
      {"log", logSection(document)},
      {"inbounds", json::Array{std::move(inboundDoc)}},
      {"outbounds", json::Array{json::Object{{"type", "direct"}, {"tag", "direct"}}}},
      {"route", json::Object{{"rules", std::move(rules)}}},
  };

  const json::Value* frps = document.find("frps");
  auto certFile = tlsPath(at(frps, {"transport", "tls", "certFile"}));
  if (!certFile) return fail(certFile.error());
  auto keyFile = tlsPath(at(frps, {"transport", "tls", "keyFile"}));
  if (!keyFile) return fail(keyFile.error());
  auto ranges = allowPorts(at(frps, {"allowPorts"}));
  if (!ranges) return fail(ranges.error());
  json::Array allowed;
  for (const PortRange& range : *ranges) {
    if (range.start == range.end) {
      allowed.emplace_back(json::Object{{"single", range.start}});
    } else {
      allowed.emplace_back(json::Object{{"start", range.start}, {"end", range.end}});
    }
  }
  auto bindPort = port(at(frps, {"bindPort"}));
  if (!bindPort) return fail(bindPort.error());
  out.forward = json::Object{
      {"bindAddr", "127.0.0.1"},
      {"bindPort", *bindPort},
      {"proxyBindAddr", "127.0.0.1"},
      {"auth", json::Object{{"method", "token"},
                            {"token", secretOf(at(frps, {"auth", "token"}), secrets)},
                            {"additionalScopes", authScopes()}}},
      {"transport", json::Object{{"tls", json::Object{{"force", true}, {"certFile", *certFile}, {"keyFile", *keyFile}}}}},
      {"allowPorts", std::move(allowed)},
      {"log", forwardLog(document)},
  };
  return out;
}

Result<EngineDocuments> renderHome(const TLSPathOf& tlsPath, const json::Value& document, const json::Object& secrets) {
  const json::Value* singBox = document.find("singBox");
  auto socksPort = port(at(singBox, {"inbound", "listen_port"}));
  if (!socksPort) return fail(socksPort.error());
  auto serverPort = port(at(singBox, {"outbound", "server_port"}));
  if (!serverPort) return fail(serverPort.error());

  json::Object outboundTLS{{"enabled", true}, {"server_name", unchanged(at(singBox, {"outbound", "tls", "server_name"}))}};
  std::string trusted = textOrEmpty(at(singBox, {"outbound", "tls", "certificate"}));
  if (!trusted.empty()) outboundTLS.emplace("certificate", trusted);

  EngineDocuments out;
  out.proxy = json::Object{
      {"log", logSection(document)},
      {"inbounds", json::Array{json::Object{
                       {"type", "socks"}, {"tag", "socks"}, {"listen", "127.0.0.1"}, {"listen_port", *socksPort}}}},
      {"outbounds", json::Array{json::Object{
                        {"type", "vless"},
                        {"tag", "relay"},
                        {"server", unchanged(at(singBox, {"outbound", "server"}))},
                        {"server_port", *serverPort},
                        {"uuid", secretOf(at(singBox, {"outbound", "uuid"}), secrets)},
                        {"tls", std::move(outboundTLS)},
                    }}},
      {"route", json::Object{{"final", "relay"}}},
  };

  const json::Value* frpc = document.find("frpc");
  auto trustedCa = tlsPath(at(frpc, {"transport", "tls", "trustedCaFile"}));
  if (!trustedCa) return fail(trustedCa.error());
  json::Array proxies;
  for (const json::Value& proxy : listAt(document, {"frpc", "proxies"})) {
    if (!usableLocalIP(proxy.find("localIP"))) return failPlain("invalid localIP");
    auto localPort = port(proxy.find("localPort"));
    if (!localPort) return fail(localPort.error());
    auto remotePort = port(proxy.find("remotePort"));
    if (!remotePort) return fail(remotePort.error());
    proxies.emplace_back(json::Object{
        {"name", unchanged(proxy.find("name"))},
        {"type", "tcp"},
        {"localIP", *proxy.find("localIP")},
        {"localPort", *localPort},
        {"remotePort", *remotePort},
        {"healthCheck", json::Object{{"type", "tcp"}, {"intervalSeconds", 10}}},
    });
  }
  auto serverControlPort = port(at(frpc, {"serverPort"}));
  if (!serverControlPort) return fail(serverControlPort.error());
  out.forward = json::Object{
      {"serverAddr", "127.0.0.1"},
      {"serverPort", *serverControlPort},
      {"loginFailExit", false},
      {"auth", json::Object{{"method", "token"},
                            {"token", secretOf(at(frpc, {"auth", "token"}), secrets)},
                            {"additionalScopes", authScopes()}}},
      {"transport", json::Object{{"protocol", "tcp"},
                                 {"proxyURL", "socks5://127.0.0.1:" + std::to_string(*socksPort)},
                                 {"tls", json::Object{{"enable", true},
                                                      {"serverName", unchanged(at(frpc, {"transport", "tls", "serverName"}))},
                                                      {"trustedCaFile", *trustedCa}}}}},
      {"log", forwardLog(document)},
      {"proxies", std::move(proxies)},
  };
  if (const std::string* user = textAt(frpc, {"user"}); user && !user->empty()) out.forward.emplace("user", *user);
  return out;
}

}  // namespace tavrin
