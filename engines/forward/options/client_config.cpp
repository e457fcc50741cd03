/*
 * Builds a ClientDocument from JSON bytes in stages: decode, read the top-level and transport
 * keys, read auth and log, fill in derived values, check them, and then read the proxies. The
 * first failure ends the work, and the caller gets the error instead of a partly filled document.
 * The order matters because later stages use earlier results: the user must be checked before it
 * prefixes proxy names, and names and ports can be compared only once every proxy has been read.
 */
#include "engines/forward/options/client_config.hpp"

#include <set>

#include "core/checks.hpp"
#include "core/host_port.hpp"
#include "core/json.hpp"
#include "engines/common/options.hpp"

namespace tavrin::forward {

using engines::childPath;
using engines::indexPath;
using engines::OptionObject;
using engines::pathError;

namespace {

// Names and addresses travel in the wire protocol and in log lines: keep them to plain host text.
Result<void> checkHost(const std::string& key, const std::string& value) {
  // The shared host check takes a JSON value, so the text is wrapped in one for the call.
  json::Value v(value);
  if (!host(&v)) return fail(pathError(key, "must be an IP address or a host name"));
  return {};
}

Result<void> readTransport(const OptionObject& doc, ClientConfig& c) {
  auto transport = doc.child("transport", {"protocol", "proxyURL", "tls", "poolCount", "heartbeatInterval",
                                           "heartbeatTimeout", "dialServerTimeout"});
  if (!transport) return fail(transport.error());
  auto tls = transport->child("tls", {"enable", "serverName", "trustedCaFile"});
  if (!tls) return fail(tls.error());
  // The braced list runs every read, left to right, before the loop looks at a result. With
  // several bad values the first in list order is reported, and c may already hold values from the
  // others, so a caller must drop c on failure.
  for (auto r : {transport->string("protocol", c.protocol), transport->string("proxyURL", c.proxyURL),
                 transport->integer("poolCount", c.poolCount, 0, 64),
                 transport->integer("heartbeatInterval", c.heartbeatInterval, 1, 3600),
                 transport->integer("heartbeatTimeout", c.heartbeatTimeout, 1, 3600),
                 transport->integer("dialServerTimeout", c.dialTimeout, 1, 600), tls->boolean("enable", c.tls.enable),
                 tls->string("serverName", c.tls.serverName), tls->string("trustedCaFile", c.tls.trustedCaFile)}) {
    if (!r) return r;
  }
  return {};
}

// Reads one entry of the proxies list; path is the entry's own place in the document and leads the
// key path in its errors. The user is expected to be checked already, since it goes into the name
// unexamined.
Result<ProxyConfig> readProxy(const json::Value& value, const std::string& path, const std::string& user) {
  auto obj = OptionObject::open(value, path, {"name", "type", "localIP", "localPort", "remotePort", "healthCheck"});
  if (!obj) return fail(obj.error());
  ProxyConfig p;
  for (auto r : {obj->string("name", p.name, true), obj->string("type", p.type), obj->string("localIP", p.localIP),
                 obj->port("localPort", p.localPort, true), obj->port("remotePort", p.remotePort, true)}) {
    if (!r) return fail(r.error());
  }
  // The check must see the bare name: the completed form, such as "alice.web", contains a dot,
  // which the rule for names does not admit.
  json::Value name(p.name);
  if (!identifier(&name)) return fail(pathError(childPath(path, "name"), "must be letters, digits, '-' or '_'"));
  if (p.type != "tcp") return fail(pathError(childPath(path, "type"), "must be \"tcp\""));
  if (auto r = checkHost(childPath(path, "localIP"), p.localIP); !r) return fail(r.error());

  auto hc = obj->child("healthCheck", {"type", "intervalSeconds", "timeoutSeconds", "maxFailed"});
  if (!hc) return fail(hc.error());
  for (auto r : {hc->string("type", p.healthCheck.type),
                 hc->integer("intervalSeconds", p.healthCheck.intervalSeconds, 1, 86400),
                 hc->integer("timeoutSeconds", p.healthCheck.timeoutSeconds, 1, 600),
                 hc->integer("maxFailed", p.healthCheck.maxFailed, 1, 100)}) {
    if (!r) return fail(r.error());
  }
  // An empty type means no health check, yet the three numbers above were range-checked all the
  // same, so a bad interval is refused even when it would not be used.
  if (!p.healthCheck.type.empty() && p.healthCheck.type != "tcp") {
    return fail(pathError(hc->pathOf("type"), "must be \"tcp\""));
  }
  if (!user.empty()) p.name = user + "." + p.name;
  return p;
}

}  // namespace

// Splits the URL by hand and writes hostOut and portOut only after every check has passed, so a
// refused URL leaves both as they were. The scheme must stand at the very start and in lower case.
Result<void> parseProxyURL(const std::string& url, std::string& hostOut, int& portOut) {
  auto bad = [&] { return failPlain("transport.proxyURL: must be socks5://host:port"); };
  const std::string scheme = "socks5://";
  if (url.rfind(scheme, 0) != 0) return bad();
  std::string rest = url.substr(scheme.size());
  std::string hostText;
  std::string portText;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    // The bracket must close and be followed by a colon; the size test comes before the index so
    // that "[::1]" alone is refused without reading past the end. For "[::1]:1080" the bracket
    // closes at 4, so the host is the 3 characters from 1, "::1", and the port text starts at 6.
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return bad();
    hostText = rest.substr(1, close - 1);
    portText = rest.substr(close + 2);
  } else {
    auto colon = rest.rfind(':');
    if (colon == std::string::npos) return bad();
    hostText = rest.substr(0, colon);
    portText = rest.substr(colon + 1);
  }
  auto p = parsePort(portText);
  if (!p || *p == 0) return bad();
  json::Value h(hostText);
  if (!host(&h)) return bad();  // also refuses credentials, paths and queries
  hostOut = hostText;
  portOut = *p;
  return {};
}

Result<ClientDocument> readClientConfig(std::string_view bytes) {
  auto value = decodeJSON(bytes);
  if (!value) return fail(value.error());
  auto doc = OptionObject::open(*value, "", {"serverAddr", "serverPort", "loginFailExit", "user", "auth",
                                             "transport", "log", "proxies"});
  if (!doc) return fail(doc.error());
  ClientDocument out;
  // An alias into the result: filling c fills out.config.
  ClientConfig& c = out.config;
  for (auto r : {doc->string("serverAddr", c.serverAddr), doc->port("serverPort", c.serverPort),
                 doc->boolean("loginFailExit", c.loginFailExit), doc->string("user", c.user),
                 readTransport(*doc, c)}) {
    if (!r) return fail(r.error());
  }
  if (auto r = readAuthAndLog(*doc, c.auth, c.log); !r) return fail(r.error());
  // Runs after the transport section is read and before the name is checked below, so the check
  // covers whichever value will be used. An explicitly empty serverName gets the server's address
  // too.
  if (c.tls.serverName.empty()) c.tls.serverName = c.serverAddr;

  if (auto r = checkHost("serverAddr", c.serverAddr); !r) return fail(r.error());
  if (!c.user.empty()) {
    json::Value u(c.user);
    if (!identifier(&u)) return failPlain("user: must be letters, digits, '-' or '_'");
  }
  if (c.protocol != "tcp") return failPlain("transport.protocol: must be \"tcp\"");
  if (!c.proxyURL.empty()) {
    if (auto r = parseProxyURL(c.proxyURL, c.proxyHost, c.proxyPort); !r) return fail(r.error());
  }
  if (!c.tls.enable) return failPlain("transport.tls.enable: must be true: the server accepts only TLS");
  if (auto r = checkHost("transport.tls.serverName", c.tls.serverName); !r) return fail(r.error());
  // Compared after defaults are in place, so setting one key can clash with the other's default:
  // an interval of 90 alone is refused, because the timeout is still 90 and equal values do not
  // pass.
  if (c.heartbeatTimeout <= c.heartbeatInterval) {
    return failPlain("transport.heartbeatTimeout: must be longer than transport.heartbeatInterval");
  }

  auto proxies = doc->array("proxies");
  if (!proxies) return fail(proxies.error());
  for (std::size_t i = 0; i < (*proxies)->size(); ++i) {
    auto p = readProxy((**proxies)[i], indexPath("proxies", i), c.user);
    if (!p) return fail(p.error());
    out.proxies.push_back(std::move(*p));
  }
  // Two proxies may share neither a completed name nor a remote port. The error points at the
  // later entry: with port 6000 at indexes 0 and 2, index 2 is reported.
  std::set<std::string> names;
  std::set<int> ports;
  for (std::size_t i = 0; i < out.proxies.size(); ++i) {
    const ProxyConfig& p = out.proxies[i];
    const std::string path = indexPath("proxies", i);
    if (!names.insert(p.name).second) return failPlain(path + ".name: proxy \"" + p.name + "\" is defined twice");
    if (!ports.insert(p.remotePort).second) {
      return failPlain(path + ".remotePort: port " + std::to_string(p.remotePort) + " is used by another proxy");
    }
  }
  return out;
}

}  // namespace tavrin::forward
