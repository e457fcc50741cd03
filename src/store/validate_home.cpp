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

Result<void> checkProxies(const json::Value* proxies, std::int64_t serverPort, std::int64_t socksPort,
                          std::int64_t managerPort) {
  const json::Array* list = proxies ? proxies->array() : nullptr;
  if (list == nullptr || list->empty() || list->size() > 32) {
    return failConfig("invalidFields", "请配置 1–32 个 frpc proxies。", 400);
  }
  std::set<std::string> names;
  std::set<std::int64_t> remotePorts;
  for (const json::Value& proxy : *list) {
    if (auto ok = checkKeys(&proxy, {"name", "type", "localIP", "localPort", "remotePort"},
                            {"name", "type", "localIP", "localPort", "remotePort"});
        !ok) {
      return ok;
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
  }
  return {};
}

}  // namespace

Result<void> validateHome(const TlsAssets& assets, const json::Value& document, const json::Object& secrets) {
  const json::Value* inbound = at(&document, {"singBox", "inbound"});
  const json::Value* outbound = at(&document, {"singBox", "outbound"});
  const json::Value* frpc = document.find("frpc");

  if (!isText(inbound->find("type"), "socks") || !isText(inbound->find("tag"), "socks") ||
      !isText(inbound->find("listen"), "127.0.0.1")) {
    return failConfig("mandatoryProxy", "Connector 入站固定为仅监听 127.0.0.1 的 sing-box SOCKS（tag socks）。", 400);
  }
  auto socksPort = port(inbound->find("listen_port"));
  if (!socksPort) return fail(socksPort.error());

  if (!isText(outbound->find("type"), "vless") || !isText(outbound->find("tag"), "relay")) {
    return failConfig("invalidProtocol", "Connector 出站固定为 sing-box VLESS（tag relay）。", 400);
  }
  if (auto ok = host(outbound->find("server")); !ok) return fail(ok.error());
  if (auto ok = port(outbound->find("server_port")); !ok) return fail(ok.error());
  if (auto ok = secretUUID(secrets, outbound->find("uuid")); !ok) return fail(ok.error());
  const json::Value* tls = outbound->find("tls");
  if (const json::Value* enabled = tls->find("enabled"); enabled == nullptr || *enabled != json::Value(true)) {
    return failConfig("invalidTLS", "outbound.tls.enabled 必须为 true。", 400);
  }
  if (auto ok = host(tls->find("server_name")); !ok) return fail(ok.error());
  if (!validCA(tls->find("certificate"))) {
    return failConfig("invalidCA", "outbound.tls.certificate 须为空或 PEM 证书。", 400);
  }

  const json::Value* user = frpc->find("user");
  if (!user->isString()) return failConfig("invalidFields", "frpc.user 须为字符串。", 400);
  if (!user->string()->empty()) {
    if (auto ok = identifier(user); !ok) return fail(ok.error());
  }
  if (!isText(frpc->find("serverAddr"), "127.0.0.1")) {
    return failConfig("mandatoryProxy", "frpc.serverAddr 固定为 127.0.0.1（经 sing-box 到达 Relay 回环上的 frps）。", 400);
  }
  auto serverPort = port(frpc->find("serverPort"));
  if (!serverPort) return fail(serverPort.error());
  if (auto ok = secretToken(secrets, at(frpc, {"auth", "token"})); !ok) return fail(ok.error());
  if (auto ok = host(at(frpc, {"transport", "tls", "serverName"})); !ok) return fail(ok.error());
  if (auto ok = assets.path(at(frpc, {"transport", "tls", "trustedCaFile"})); !ok) return fail(ok.error());

  // The manager port was checked with the management settings; read again, not trusted blindly.
  auto managerPort = port(at(&document, {"management", "port"}));
  if (!managerPort) return fail(managerPort.error());
  if (*socksPort == *managerPort) return failConfig("portConflict", "SOCKS 与管理监听端口冲突。", 400);
  return checkProxies(frpc->find("proxies"), *serverPort, *socksPort, *managerPort);
}

}  // namespace tavrin
