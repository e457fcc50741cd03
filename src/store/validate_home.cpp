// The connector (home side): a SOCKS entry on loopback, one VLESS/TLS outbound to the relay, and a
// forwarding client that reaches the relay's loopback through that entry.
#include <set>

#include "core/checks.hpp"
#include "core/doc_path.hpp"
#include "core/utf8.hpp"
#include "store/pem.hpp"
#include "store/secrets.hpp"
#include "store/validation.hpp"

namespace tavrin {
namespace {

constexpr std::size_t maxCAText = 32768;

bool validCA(const json::Value* value) {
  const std::string* ca = value ? value->string() : nullptr;
  return ca != nullptr && utf8::codePointCount(*ca) <= maxCAText && ca->find("PRIVATE KEY") == std::string::npos &&
         (ca->empty() || validCertificates(*ca));
}

bool isLocalMachineName(const std::string& host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

Result<std::vector<HomeDocument::Proxy>> readProxies(const json::Value* proxies, std::int64_t serverPort,
                                                     std::int64_t socksPort, std::int64_t managerPort) {
  const json::Array* list = proxies ? proxies->array() : nullptr;
  if (list == nullptr || list->empty() || list->size() > 32) {
    return failConfig("invalidFields", "请配置 1–32 个 frpc proxies。", 400);
  }
  std::vector<HomeDocument::Proxy> read;
  std::set<std::string> names;
  std::set<std::int64_t> remotePorts;
  for (const json::Value& proxy : *list) {
    if (auto ok = checkKeys(&proxy, {"name", "type", "localIP", "localPort", "remotePort"},
                            {"name", "type", "localIP", "localPort", "remotePort"});
        !ok) {
      return fail(ok.error());
    }
    auto name = identifier(proxy.find("name"));
    if (!name) return fail(name.error());
    if (!isText(proxy.find("type"), "tcp")) return failConfig("invalidProxyType", "当前只支持 tcp 类型的 proxy。", 400);
    auto remotePort = port(proxy.find("remotePort"));
    if (!remotePort) return fail(remotePort.error());
    auto localIP = host(proxy.find("localIP"));
    if (!localIP) return fail(localIP.error());
    auto localPort = port(proxy.find("localPort"));
    if (!localPort) return fail(localPort.error());
    if (!names.insert(*name).second || !remotePorts.insert(*remotePort).second || *remotePort == serverPort) {
      return failConfig("portConflict", "proxy name 或 remotePort 重复，或与 frpc.serverPort 冲突。", 400);
    }
    if (isLocalMachineName(*localIP) && (*localPort == socksPort || *localPort == managerPort)) {
      return failConfig("targetConflict", "proxy 不能指向本机管理或 SOCKS 端口。", 400);
    }
    read.push_back({std::move(*name), std::move(*localIP), *localPort, *remotePort});
  }
  return read;
}

}  // namespace

Result<HomeDocument> readHome(const TlsAssets& assets, const json::Value& document, const json::Object& secrets,
                              const ManagementDocument& management) {
  HomeDocument read;
  const json::Value* inbound = at(&document, {"singBox", "inbound"});
  const json::Value* outbound = at(&document, {"singBox", "outbound"});
  const json::Value* frpc = document.find("frpc");

  if (!isText(inbound->find("type"), "socks") || !isText(inbound->find("tag"), "socks") ||
      !isText(inbound->find("listen"), "127.0.0.1")) {
    return failConfig("mandatoryProxy", "Connector 入站固定为仅监听 127.0.0.1 的 sing-box SOCKS（tag socks）。", 400);
  }
  auto socksPort = port(inbound->find("listen_port"));
  if (!socksPort) return fail(socksPort.error());
  read.socksPort = *socksPort;

  if (!isText(outbound->find("type"), "vless") || !isText(outbound->find("tag"), "relay")) {
    return failConfig("invalidProtocol", "Connector 出站固定为 sing-box VLESS（tag relay）。", 400);
  }
  auto server = host(outbound->find("server"));
  if (!server) return fail(server.error());
  auto serverPort = port(outbound->find("server_port"));
  if (!serverPort) return fail(serverPort.error());
  auto uuid = secretUUID(secrets, outbound->find("uuid"));
  if (!uuid) return fail(uuid.error());
  const json::Value* tls = outbound->find("tls");
  if (const json::Value* enabled = tls->find("enabled"); enabled == nullptr || *enabled != json::Value(true)) {
    return failConfig("invalidTLS", "outbound.tls.enabled 必须为 true。", 400);
  }
  auto serverName = host(tls->find("server_name"));
  if (!serverName) return fail(serverName.error());
  if (!validCA(tls->find("certificate"))) {
    return failConfig("invalidCA", "outbound.tls.certificate 须为空或 PEM 证书。", 400);
  }
  read.outbound = {std::move(*server), *serverPort, std::move(*uuid), std::move(*serverName),
                   *tls->find("certificate")->string()};

  const json::Value* user = frpc->find("user");
  if (!user->isString()) return failConfig("invalidFields", "frpc.user 须为字符串。", 400);
  if (!user->string()->empty()) {
    if (auto ok = identifier(user); !ok) return fail(ok.error());
  }
  if (!isText(frpc->find("serverAddr"), "127.0.0.1")) {
    return failConfig("mandatoryProxy", "frpc.serverAddr 固定为 127.0.0.1（经 sing-box 到达 Relay 回环上的 frps）。", 400);
  }
  auto controlPort = port(frpc->find("serverPort"));
  if (!controlPort) return fail(controlPort.error());
  auto token = secretToken(secrets, at(frpc, {"auth", "token"}));
  if (!token) return fail(token.error());
  auto frpsName = host(at(frpc, {"transport", "tls", "serverName"}));
  if (!frpsName) return fail(frpsName.error());
  auto trustedCa = assets.path(at(frpc, {"transport", "tls", "trustedCaFile"}));
  if (!trustedCa) return fail(trustedCa.error());

  const std::int64_t managerPort = management.listen.port;
  if (*socksPort == managerPort) return failConfig("portConflict", "SOCKS 与管理监听端口冲突。", 400);
  auto proxies = readProxies(frpc->find("proxies"), *controlPort, *socksPort, managerPort);
  if (!proxies) return fail(proxies.error());
  read.frpc = {*user->string(), *controlPort, std::move(*token), std::move(*frpsName), std::move(*trustedCa),
               std::move(*proxies)};
  return read;
}

}  // namespace tavrin
