/*
 * Turns JSON bytes into a checked ServerConfig, and answers which remote ports that config admits.
 * readServerConfig reads the plain keys, the transport section and the port ranges, then fills in
 * the proxy address, reads auth and log, and checks both addresses last. The helpers write
 * straight into the config being built, which is returned only if everything passes; otherwise the
 * caller gets the first error.
 */
#include "engines/forward/options/server_config.hpp"

#include <algorithm>

#include "core/ip.hpp"
#include "core/json.hpp"
#include "engines/common/options.hpp"

namespace tavrin::forward {

using engines::OptionObject;
using engines::pathError;

// Ranges include both ends and may overlap, since one match is enough: with only 6000 to 6010
// listed, 6010 is admitted and 6011 is not.
bool ServerConfig::portAllowed(int port) const {
  return allowPorts.empty() ||
         std::any_of(allowPorts.begin(), allowPorts.end(), [&](const PortRange& r) { return r.contains(port); });
}

namespace {

Result<void> readTransport(const OptionObject& doc, ServerConfig& c) {
  auto transport = doc.child("transport", {"tls", "heartbeatTimeout", "maxPoolCount"});
  if (!transport) return fail(transport.error());
  auto tls = transport->child("tls", {"force", "certFile", "keyFile", "trustedCaFile"});
  if (!tls) return fail(tls.error());
  for (auto r : {tls->boolean("force", c.tls.force), tls->string("certFile", c.tls.certFile),
                 tls->string("keyFile", c.tls.keyFile), tls->string("trustedCaFile", c.tls.trustedCaFile),
                 transport->integer("heartbeatTimeout", c.heartbeatTimeout, 1, 3600),
                 transport->integer("maxPoolCount", c.maxPoolCount, 0, 64)}) {
    if (!r) return r;
  }
  // These checks follow the reads because they judge the final values, whether they came from the
  // document or from the defaults.
  if (!c.tls.force) return fail(pathError("transport.tls.force", "must be true: the server accepts only TLS"));
  // Present but empty is as good as absent: the server cannot start without both files.
  if (c.tls.certFile.empty()) return fail(pathError("transport.tls.certFile", "is required"));
  if (c.tls.keyFile.empty()) return fail(pathError("transport.tls.keyFile", "is required"));
  return {};
}

// Accepts two forms, a single port or a start and end pair, and returns both as a range, so the
// rest of the code handles one shape.
Result<PortRange> readPortRange(const json::Value& value, const std::string& path) {
  auto entry = OptionObject::open(value, path, {"single", "start", "end"});
  if (!entry) return fail(entry.error());
  const bool single = entry->has("single");
  // Equality catches both wrong cases at once: neither form given (false == false) and the two
  // mixed (true == true). An entry with only "end" passes here as false == true and is refused
  // further down for lacking its start.
  if (single == (entry->has("start") || entry->has("end"))) {
    return fail(pathError(path, "needs either single, or start and end"));
  }
  PortRange r;
  if (single) {
    if (auto ok = entry->port("single", r.start); !ok) return fail(ok.error());
    // A single port is a range of one: 8080 becomes 8080 to 8080.
    r.end = r.start;
    return r;
  }
  if (!entry->has("start") || !entry->has("end")) return fail(pathError(path, "needs both start and end"));
  for (auto ok : {entry->port("start", r.start), entry->port("end", r.end)}) {
    if (!ok) return fail(ok.error());
  }
  // Equal ends are allowed and mean one port.
  if (r.start > r.end) return fail(pathError(path, "start must not be above end"));
  return r;
}

Result<void> readAllowPorts(const OptionObject& doc, ServerConfig& c) {
  auto list = doc.array("allowPorts");
  if (!list) return fail(list.error());
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    auto range = readPortRange((**list)[i], engines::indexPath("allowPorts", i));
    if (!range) return fail(range.error());
    c.allowPorts.push_back(*range);
  }
  return {};
}

// Host names are refused because the server turns this text into an address with make_address,
// which does no name lookup.
Result<void> checkAddress(const std::string& key, const std::string& address) {
  if (!parseIP(address)) return fail(pathError(key, "must be an IP address"));
  return {};
}

}  // namespace

Result<ServerConfig> readServerConfig(std::string_view bytes) {
  auto value = decodeJSON(bytes);
  if (!value) return fail(value.error());
  auto doc = OptionObject::open(*value, "", {"bindAddr", "bindPort", "proxyBindAddr", "auth", "transport",
                                             "allowPorts", "userConnTimeout", "log"});
  if (!doc) return fail(doc.error());
  ServerConfig c;
  // All these reads run, in this order, before the loop sees the first result; the earliest
  // failure in the list is the one reported.
  for (auto r : {doc->string("bindAddr", c.bindAddr), doc->port("bindPort", c.bindPort),
                 doc->string("proxyBindAddr", c.proxyBindAddr),
                 doc->integer("userConnTimeout", c.userConnTimeout, 1, 600), readTransport(*doc, c),
                 readAllowPorts(*doc, c)}) {
    if (!r) return fail(r.error());
  }
  if (c.proxyBindAddr.empty()) c.proxyBindAddr = c.bindAddr;
  if (auto r = readAuthAndLog(*doc, c.auth, c.log); !r) return fail(r.error());
  for (auto r : {checkAddress("bindAddr", c.bindAddr), checkAddress("proxyBindAddr", c.proxyBindAddr)}) {
    if (!r) return fail(r.error());
  }
  return c;
}

}  // namespace tavrin::forward
