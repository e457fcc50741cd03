/*
 * Decides whether a request may proceed, from its origin, its body and its session. setListener
 * fixes the scheme, the port and the set of allowed origins before requests arrive, and later
 * checks read them without a lock. checkOrigin compares the Host and Origin headers with that set,
 * or with one computed for the request in desktop mode and on a connector. readBody accepts only a
 * complete JSON object of declared length, and authenticate resolves the session cookie through
 * Admin and can also demand the CSRF token.
 */
#include "manager/guards.hpp"

#include <filesystem>

#include "core/checks.hpp"
#include "core/host_port.hpp"
#include "core/ip.hpp"
#include "manager/auth/credentials.hpp"
#include "manager/page/static_assets.hpp"
#include "store/management.hpp"

namespace tavrin {
namespace {

Error originDenied() { return Error::config("originDenied", "请求来源不允许。", 403); }

std::int64_t defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

bool sameIP(std::string_view a, std::string_view b) {
  auto x = parseIP(a);
  auto y = parseIP(b);
  return x && y && sameAddress(x->unmapped(), y->unmapped());
}

// The origin of a page on the connector's own LAN address: scheme "://" host [":" port] and
// nothing else, whose host is the address the connection arrived on and whose port is ours.
bool isOwnLANOrigin(std::string_view origin, std::string_view localHost, std::int64_t ourPort) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view scheme = origin.substr(0, sep);
  std::string_view authority = origin.substr(sep + 3);
  // User info, a path, a query or a fragment means this is more than an origin, even if it is just
  // a trailing slash.
  if (authority.empty() || authority.find_first_of("@/?#") != std::string_view::npos) return false;
  std::string host;
  std::int64_t port = defaultPort(scheme);
  if (auto split = splitHostPort(authority)) {
    host = split->host;
    if (!split->port.empty()) {
      auto number = parsePort(split->port);
      if (!number) return false;  // a port that is not a number adds nothing
      port = *number;
    }
  } else {
    // Reached when there is no port to split off; the brackets of an IPv6 literal go because
    // parseIP is given the bare address.
    if (authority.front() == '[' && authority.back() == ']') authority = authority.substr(1, authority.size() - 2);
    host = std::string(authority);
  }
  return parseIP(host).has_value() && sameIP(host, localHost) && port == ourPort;
}

}  // namespace

std::set<std::string> originsOf(std::string_view scheme, const std::vector<std::string>& hosts,
                                const std::vector<std::int64_t>& ports) {
  std::set<std::string> allowed;
  for (std::string host : hosts) {
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    for (std::int64_t p : ports) {
      std::string origin = std::string(scheme) + "://" + host;
#pragma GCC diagnostic push
// g++ 12 at -O2 sees an overlapping copy of ~2^63 bytes in "literal" + std::string&&, which
// cannot happen (GCC bug 105329); only the cross-build's optimised compile reports it.
#pragma GCC diagnostic ignored "-Wrestrict"
      if (p != defaultPort(scheme)) origin += ":" + std::to_string(p);
#pragma GCC diagnostic pop
      allowed.insert(std::move(origin));
    }
  }
  return allowed;
}

Result<std::optional<std::string>> hostOrigin(std::string_view scheme, const std::vector<std::string_view>& hosts) {
  // Two Host headers name no one host: whichever one a check read, the other could be the one a
  // proxy in front of us routed by. The request is malformed.
  if (hosts.size() > 1) return failPlain("more than one Host header");
  if (hosts.empty() || hosts.front().empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(scheme) + "://" + std::string(hosts.front()));
}

std::optional<std::size_t> declaredLength(const Request& request) {
  auto value = request.header("Content-Length");
  if (!value) return std::nullopt;
  auto number = parseDigits(*value);
  if (!number) return std::nullopt;
  return static_cast<std::size_t>(*number);
}

Result<json::Object> readBody(const Request& request) {
  std::string_view contentType = request.header("Content-Type").value_or("");
  // Drops parameters, so "application/json; charset=utf-8" is accepted. Without a semicolon, find
  // returns npos and the whole value stays.
  contentType = contentType.substr(0, contentType.find(';'));
  if (request.header("Transfer-Encoding") || contentType != "application/json") {
    return failConfig("invalidRequest", "请求必须是有长度的 JSON。", 415);
  }
  auto length = declaredLength(request);
  // A body of exactly kMaxBodyBytes still passes. A missing or malformed length is answered with
  // the same 413 as an oversized one.
  if (!length || *length == 0 || *length > kMaxBodyBytes || !request.bodyRead) {
    return failConfig("invalidRequest", "请求过大或为空。", 413);
  }
  auto invalid = [] { return failConfig("invalidRequest", "JSON 无效。", 400); };
  // A body shorter or longer than declared is refused before any parsing.
  if (request.body.size() != *length) return invalid();
  auto value = decodeJSON(request.body, DuplicateKeys::refuse);
  if (!value || !value->isObject()) return invalid();
  return std::move(*value->object());
}

RequestGuards::RequestGuards(const Store& store, Admin& admin, const ManagementSettings& management,
                             const DesktopEndpoints& desktop)
    : store_(store), admin_(admin), management_(management), desktop_(desktop) {}

// The scheme and port must be assigned before allowedOrigins, which reads both. Until this runs
// the set is empty.
void RequestGuards::setListener(const std::string& scheme, std::int64_t port) {
  scheme_ = scheme;
  port_ = port;
  origins_ = allowedOrigins();
}

std::set<std::string> RequestGuards::allowedOrigins() const {
  std::vector<std::int64_t> ports{port_};
  if (management_.frontend) ports.push_back(management_.frontend->port);
  return originsOf(scheme_, management_.allowedHosts, ports);
}

Result<std::set<std::string>> RequestGuards::requestOrigins(std::string_view peerHost, std::string_view localHost,
                                                            std::string_view requestOrigin) const {
  // Desktop mode is tested first, so its single loopback origin replaces the configured hosts and
  // the connector's LAN rule does not apply.
  if (desktop_.running()) return std::set<std::string>{"http://127.0.0.1:" + std::to_string(port_)};
  if (store_.dir().role != Role::connector) return origins_;
  // Both ends of the connection must be LAN addresses: the client's and the one it connected to.
  if (!isLANAddress(peerHost) || !isLANAddress(localHost)) {
    return failConfig("lanOnly", "Connector 管理页只允许家庭局域网访问。", 403);
  }
  std::set<std::string> allowed = origins_;
  // Adds the address the client actually used, so a connector can be opened by its LAN address
  // without listing it in allowedHosts.
  if (isOwnLANOrigin(requestOrigin, localHost, port_)) allowed.insert(std::string(requestOrigin));
  return allowed;
}

// Checks run from Host to Origin. The Host must be allowed for every request, static files
// included, before any exemption applies.
Result<void> RequestGuards::checkOrigin(const Request& request, bool isPost) const {
  auto named = hostOrigin(scheme_, request.headerValues("Host"));
  if (!named) return fail(named.error());
  const std::string requestOrigin = named->value_or(scheme_ + "://");
  // The relay's set is fixed: no copy per request.
  const bool fixed = store_.dir().role != Role::connector && !desktop_.running();
  auto computed =
      fixed ? Result<std::set<std::string>>() : requestOrigins(request.peerHost, request.localHost, requestOrigin);
  if (!computed) return fail(computed.error());
  // Points either at the shared set or into computed, which therefore has to live until the last
  // check.
  const std::set<std::string>* allowed = fixed ? &origins_ : &*computed;
  if (!*named || !allowed->contains(requestOrigin)) return fail(originDenied());
  // Static files are exempt from the Sec-Fetch-Site and Origin checks, so another site may link to
  // or load them.
  if (!isPost && staticAsset(request.target)) return {};
  if (request.header("Sec-Fetch-Site") == "cross-site") return fail(originDenied());
  auto origin = request.header("Origin");
  // Browsers omit Origin on many plain GET requests, so its absence is fatal only for POST.
  if (!origin) {
    if (isPost) return fail(originDenied());
    return {};
  }
  if (!allowed->contains(std::string(*origin))) return fail(originDenied());
  // On a connector, Origin must name the same host as the request, not merely another allowed one;
  // elsewhere any allowed origin will do.
  if (store_.dir().role == Role::connector && *origin != requestOrigin) return fail(originDenied());
  return {};
}

// Takes the first tvn_admin cookie across all Cookie headers and ignores later ones. Without one,
// id stays empty and the session lookup decides the outcome.
Result<SessionAuth> RequestGuards::authenticate(const Request& request, bool checkCSRF) {
  std::string id;
  for (std::string_view cookies : request.headerValues("Cookie")) {
    bool found = false;
    while (!cookies.empty() && !found) {
      auto end = cookies.find(';');
      std::string_view pair = cookies.substr(0, end);
      // Moves past the pair just cut off; after the last pair the view becomes empty, which ends
      // the loop.
      cookies = end == std::string_view::npos ? std::string_view{} : cookies.substr(end + 1);
      while (pair.starts_with(' ') || pair.starts_with('\t')) pair.remove_prefix(1);
      while (pair.ends_with(' ') || pair.ends_with('\t')) pair.remove_suffix(1);
      if (pair.starts_with("tvn_admin=")) {
        std::string_view value = pair.substr(10);
        // Cookie values may be quoted, so "abc" in quotes yields abc. The length test keeps a lone
        // quote from counting as both ends.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        id = std::string(value);
        found = true;
      }
    }
    if (found) break;
  }
  auto session = admin_.session(id);
  if (!session) return fail(session.error());
  // A missing header is compared as empty text and so fails against a session's non-empty token.
  if (checkCSRF && !equalConstantTime(request.header("X-CSRF-Token").value_or(""), session->csrf)) {
    return failConfig("csrfDenied", "会话校验失败，请重新登录。", 403);
  }
  return SessionAuth{std::move(id), session->csrf, session->expiresAt};
}

}  // namespace tavrin
