/*
 * Reads addresses out of the management section, compares them and validates the section as a
 * whole. Validation checks the keys first, which lets the later steps use the required fields
 * without testing that they exist. General fields come next, then the public entry, and last the
 * role's rule for the listen address. What a relay must have besides, a password and HTTPS,
 * depends on whether it listens beyond loopback or has a public entry.
 */
#include "store/management.hpp"

#include <algorithm>

#include "core/checks.hpp"
#include "store/file_status.hpp"
#include "store/revisions.hpp"

namespace tavrin {

std::optional<IPAddress> ipAddressOf(const json::Value* value) {
  const std::string* s = value ? value->string() : nullptr;
  return s ? parseIP(*s) : std::nullopt;
}

const std::vector<std::string_view>& managementKeys() {
  static const std::vector<std::string_view> keys = {"listen", "port", "https", "allowedHosts",
                                                     "certificateFile", "keyFile", "frontend"};
  return keys;
}

const std::vector<std::string_view>& requiredManagementKeys() {
  static const std::vector<std::string_view> keys = {"listen", "port", "https", "allowedHosts"};
  return keys;
}

// Looks only at the bytes the family uses: the first 4 for IPv4, all 16 for IPv6.
bool isWildcard(const IPAddress& address) {
  std::size_t length = address.v6 ? 16 : 4;
  return std::all_of(address.bytes.begin(), address.bytes.begin() + static_cast<std::ptrdiff_t>(length),
                     [](std::uint8_t b) { return b == 0; });
}

bool sameAddress(const IPAddress& a, const IPAddress& b) {
  return a.v6 == b.v6 && a.bytes == b.bytes && a.zone == b.zone;
}

// Gives nothing for a missing or malformed entry and reports no error; refusing one is the work of
// validateManagement.
std::optional<IPEndpoint> frontendEndpoint(const json::Value* management) {
  const json::Value* frontend = management ? management->find("frontend") : nullptr;
  if (frontend == nullptr || !frontend->isObject()) return std::nullopt;
  auto address = ipAddressOf(frontend->find("listen"));
  auto listenPort = port(frontend->find("port"));
  if (!address || !listenPort) return std::nullopt;
  // The lookup and the text are known to exist here, because ipAddressOf parsed them above.
  return IPEndpoint{*frontend->find("listen")->string(), *address, *listenPort};
}

bool endpointConflict(const IPAddress& address, std::int64_t port, std::string_view listen, std::int64_t listenPort) {
  if (port != listenPort) return false;
  auto other = parseIP(listen);
  if (!other) return true;
  if (isWildcard(address) || isWildcard(*other)) return true;
  return sameAddress(address.unmapped(), other->unmapped());
}

Result<ManagementDocument> Revisions::validateManagement(const json::Value* management) const {
  if (auto ok = checkKeys(management, managementKeys(), requiredManagementKeys()); !ok) return fail(ok.error());
  auto listen = ipAddressOf(management->find("listen"));
  if (!listen) return failConfig("invalidListen", "管理监听地址须为明确的 IP。", 400);
  auto listenPort = port(management->find("port"));
  if (!listenPort) return fail(listenPort.error());
  ManagementDocument read{.listen = {*management->find("listen")->string(), *listen, *listenPort}, .frontend = {}};

  const bool* https = management->find("https")->boolean();
  const json::Array* hosts = management->find("allowedHosts")->array();
  // The null tests catch values of the wrong type; the list must hold 1 to 10 hosts.
  if (https == nullptr || hosts == nullptr || hosts->empty() || hosts->size() > 10) {
    return failConfig("invalidManagement", "管理页面配置无效。", 400);
  }
  for (const json::Value& entry : *hosts) {
    if (auto ok = host(&entry); !ok) return fail(ok.error());
  }
  if (*https) {
    for (const char* key : {"certificateFile", "keyFile"}) {
      if (auto ok = tls_.path(management->find(key)); !ok) return fail(ok.error());
    }
  }

  // Tests only that something stands at the name; the file is not read here.
  const bool adminSet = canExamine(dir_.file("admin.json"));
  if (const json::Value* frontend = management->find("frontend")) {
    if (dir_.role != Role::relay) return failConfig("invalidFrontend", "公网 TLS 入口仅用于 Relay。", 400);
    if (auto ok = checkKeys(frontend, {"listen", "port"}, {"listen", "port"}); !ok) return fail(ok.error());
    auto entry = ipAddressOf(frontend->find("listen"));
    if (!entry || entry->isLoopback()) {
      return failConfig("invalidFrontend", "公网入口须为本机明确的非回环 IP。", 400);
    }
    auto entryPort = port(frontend->find("port"));
    if (!entryPort) return fail(entryPort.error());
    read.frontend = IPEndpoint{*frontend->find("listen")->string(), *entry, *entryPort};
    // These two hold whatever `listen` is: a manager on loopback needs a password and HTTPS as
    // well once it has a public entry.
    if (!adminSet) return failConfig("adminRequired", "启用公网入口前必须先设置管理员密码。", 400);
    if (!*https) return failConfig("httpsRequired", "启用公网入口时管理页必须开启 HTTPS。", 400);
  }

  if (dir_.role == Role::connector) {
    if (!isWildcard(*listen) && !isLANAddress(*management->find("listen")->string())) {
      return failConfig("lanOnly", "Connector 管理页仅允许回环或家庭局域网监听。", 400);
    }
  } else if (!listen->isLoopback()) {
    if (!adminSet) return failConfig("adminRequired", "非回环管理必须先设置管理员密码。", 400);
    if (!*https) return failConfig("httpsRequired", "Relay 或公网管理必须开启 HTTPS。", 400);
  }
  return read;
}

}  // namespace tavrin
