#include "engines/forward/options/server_config.hpp"

#include <algorithm>

#include "core/ip.hpp"
#include "core/json.hpp"
#include "engines/forward/options/fields.hpp"

namespace tavrin::forward {

using namespace fields;

bool ServerConfig::portAllowed(int port) const {
  return allowPorts.empty() ||
         std::any_of(allowPorts.begin(), allowPorts.end(), [&](const PortRange& r) { return r.contains(port); });
}

namespace {

Result<void> readTransport(const json::Object& doc, ServerConfig& c) {
  auto transport = strictObject(member(doc, "transport"), "transport", {"tls", "heartbeatTimeout", "maxPoolCount"});
  if (!transport) return fail(transport.error());
  auto tls = strictObject(member(**transport, "tls"), "transport.tls", {"force", "certFile", "keyFile", "trustedCaFile"});
  if (!tls) return fail(tls.error());
  const std::string t = "transport.tls";
  for (auto r : {readBool(**tls, t, "force", c.tls.force), readText(**tls, t, "certFile", c.tls.certFile),
                 readText(**tls, t, "keyFile", c.tls.keyFile), readText(**tls, t, "trustedCaFile", c.tls.trustedCaFile),
                 readInt(**transport, "transport", "heartbeatTimeout", 1, 3600, c.heartbeatTimeout),
                 readInt(**transport, "transport", "maxPoolCount", 0, 64, c.maxPoolCount)}) {
    if (!r) return r;
  }
  if (!c.tls.force) return fail(refuse("transport.tls.force", "must be true: the server accepts only TLS"));
  if (c.tls.certFile.empty()) return fail(refuse("transport.tls.certFile", "is required"));
  if (c.tls.keyFile.empty()) return fail(refuse("transport.tls.keyFile", "is required"));
  return {};
}

Result<void> readAllowPorts(const json::Object& doc, ServerConfig& c) {
  const json::Value* v = member(doc, "allowPorts");
  if (v == nullptr) return {};
  const json::Array* list = v->array();
  if (list == nullptr) return fail(refuse("allowPorts", "must be a list"));
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string path = "allowPorts[" + std::to_string(i) + "]";
    auto entry = strictObject(&(*list)[i], path, {"single", "start", "end"});
    if (!entry) return fail(entry.error());
    bool single = (*entry)->contains("single");
    bool range = (*entry)->contains("start") || (*entry)->contains("end");
    if (single == range) return fail(refuse(path, "needs either single, or start and end"));
    PortRange r;
    if (single) {
      if (auto ok = readPort(**entry, path, "single", r.start); !ok) return ok;
      r.end = r.start;
    } else {
      if (!(*entry)->contains("start") || !(*entry)->contains("end")) {
        return fail(refuse(path, "needs both start and end"));
      }
      if (auto ok = readPort(**entry, path, "start", r.start); !ok) return ok;
      if (auto ok = readPort(**entry, path, "end", r.end); !ok) return ok;
      if (r.start > r.end) return fail(refuse(path, "start must not be above end"));
    }
    c.allowPorts.push_back(r);
  }
  return {};
}

Result<void> checkAddress(const std::string& key, const std::string& address) {
  if (!parseIP(address)) return fail(refuse(key, "must be an IP address"));
  return {};
}

}  // namespace

Result<ServerConfig> readServerConfig(std::string_view bytes) {
  auto value = decodeJSON(bytes);
  if (!value) return fail(value.error());
  auto doc = strictObject(&*value, "", {"bindAddr", "bindPort", "proxyBindAddr", "auth", "transport", "allowPorts",
                                        "userConnTimeout", "log"});
  if (!doc) return fail(doc.error());
  ServerConfig c;
  for (auto r : {readText(**doc, "", "bindAddr", c.bindAddr), readPort(**doc, "", "bindPort", c.bindPort),
                 readText(**doc, "", "proxyBindAddr", c.proxyBindAddr),
                 readInt(**doc, "", "userConnTimeout", 1, 600, c.userConnTimeout), readTransport(**doc, c),
                 readAllowPorts(**doc, c)}) {
    if (!r) return fail(r.error());
  }
  if (c.proxyBindAddr.empty()) c.proxyBindAddr = c.bindAddr;
  if (auto r = readAuthAndLog(**doc, c.auth, c.log); !r) return fail(r.error());
  for (auto r : {checkAddress("bindAddr", c.bindAddr), checkAddress("proxyBindAddr", c.proxyBindAddr)}) {
    if (!r) return fail(r.error());
  }
  return c;
}

}  // namespace tavrin::forward
