#include "engines/proxy/parts.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "core/checks.hpp"
#include "core/ip.hpp"
#include "engines/common/options.hpp"

namespace tavrin::proxy {

using engines::childPath;
using engines::indexPath;
using engines::pathError;

namespace {

// Tags name inbounds and outbounds in rules and messages; an empty tag names nothing.
Result<void> claimTag(std::set<std::string>& seen, const std::string& tag, const std::string& path) {
  if (!tag.empty() && !seen.insert(tag).second) return fail(pathError(childPath(path, "tag"), "duplicate tag \"" + tag + "\""));
  return {};
}

Result<tcp::endpoint> listenEndpoint(const std::string& listen, std::uint16_t port, const std::string& path) {
  error_code ec;
  auto address = asio::ip::make_address(listen, ec);
  if (ec || !parseIP(listen)) return fail(pathError(childPath(path, "listen"), "invalid address \"" + listen + "\""));
  return tcp::endpoint(address, port);
}

// The id is a secret: the message never repeats it.
Result<UserId> userId(const std::string& text, const std::string& path) {
  auto bytes = uuidBytes(text);
  if (!bytes) return fail(pathError(path, "invalid user id"));
  return *bytes;
}

// A host name as a resolver takes it: letters, digits, '-', '_' and dots, at most 253 bytes.
bool isHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.';
  });
}

Result<InboundPart> listeningInbound(InboundPart::Kind kind, const std::string& tag, const std::string& listen,
                                     std::uint16_t port, const std::string& path) {
  auto endpoint = listenEndpoint(listen, port, path);
  if (!endpoint) return fail(endpoint.error());
  InboundPart part;
  part.kind = kind;
  part.tag = tag;
  part.path = path;
  part.endpoint = *endpoint;
  return part;
}

Result<InboundPart> socksInbound(const SocksInboundOptions& o, const std::string& path) {
  return listeningInbound(InboundPart::Kind::socks, o.tag, o.listen, o.listenPort, path);
}

Result<InboundPart> vlessInbound(const VlessInboundOptions& o, const std::string& path) {
  auto listening = listeningInbound(InboundPart::Kind::vless, o.tag, o.listen, o.listenPort, path);
  if (!listening) return fail(listening.error());
  InboundPart part = std::move(*listening);
  for (std::size_t i = 0; i < o.users.size(); ++i) {
    auto id = userId(o.users[i].uuid, childPath(indexPath(childPath(path, "users"), i), "uuid"));
    if (!id) return fail(id.error());
    part.users.push_back({o.users[i].name, *id, o.users[i].bounds, {}, nullptr});
  }
  if (o.tls.enabled) {
    auto tls = serverContext(o.tls, childPath(path, "tls"));
    if (!tls) return fail(tls.error());
    part.tls = std::move(*tls);
  }
  return part;
}

Result<std::unique_ptr<Outbound>> vlessOutbound(const VlessOutboundOptions& o, const std::string& path,
                                                std::chrono::milliseconds connectTimeout) {
  VlessServer server;
  if (auto ip = parseIP(o.server)) {
    server.address.ip = *ip;
  } else if (isHostName(o.server)) {
    server.address.domain = o.server;
  } else {
    return fail(pathError(childPath(path, "server"), "invalid address \"" + o.server + "\""));
  }
  server.address.port = o.serverPort;
  auto id = userId(o.uuid, childPath(path, "uuid"));
  if (!id) return fail(id.error());
  server.user = *id;
  if (o.tls.enabled) {
    auto tls = clientContext(o.tls, childPath(path, "tls"));
    if (!tls) return fail(tls.error());
    server.tls = std::move(*tls);
    server.serverName = o.tls.serverName.empty() ? o.server : o.tls.serverName;
  }
  return makeVlessOutbound(std::move(server), connectTimeout);
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

Result<Parts> assemble(const Options& options) {
  Parts parts;
  std::set<std::string> inboundTags;
  for (std::size_t i = 0; i < options.inbounds.size(); ++i) {
    std::string path = indexPath("inbounds", i);
    auto part = std::visit(Overloaded{[&](const SocksInboundOptions& o) { return socksInbound(o, path); },
                                      [&](const VlessInboundOptions& o) { return vlessInbound(o, path); }},
                           options.inbounds[i]);
    if (!part) return fail(part.error());
    part->index = i;
    if (auto r = claimTag(inboundTags, part->tag, path); !r) return fail(r.error());
    parts.inbounds.push_back(std::move(*part));
  }

  std::set<std::string> outboundTags;
  std::vector<std::string> tags;
  for (std::size_t i = 0; i < options.outbounds.size(); ++i) {
    std::string path = indexPath("outbounds", i);
    const std::string& tag = std::visit([](const auto& o) -> const std::string& { return o.tag; }, options.outbounds[i]);
    if (auto r = claimTag(outboundTags, tag, path); !r) return fail(r.error());
    auto outbound = std::visit(
        Overloaded{[&](const DirectOutboundOptions&) -> Result<std::unique_ptr<Outbound>> {
                     return makeDirectOutbound(options.connectTimeout);
                   },
                   [&](const VlessOutboundOptions& o) { return vlessOutbound(o, path, options.connectTimeout); }},
        options.outbounds[i]);
    if (!outbound) return fail(outbound.error());
    parts.outbounds.push_back(std::move(*outbound));
    tags.push_back(tag);
  }

  auto router = Router::compile(options.route, tags);
  if (!router) return fail(router.error());
  parts.router = std::move(*router);
  return parts;
}

}  // namespace tavrin::proxy
