/*
 * Turns one inbound or outbound entry into the option struct of its kind. readKind finds the
 * entry's `type` in the table of its direction and calls the reader in that row, which opens the
 * object with its own list of keys and fills a struct that starts with its defaults. The first
 * problem ends the reading and is returned as the error. A new kind needs a struct in the
 * direction's variant, a reader and a table row.
 */
#include "engines/proxy/options/kinds.hpp"

#include <limits>
#include <string_view>

#include "engines/common/options.hpp"

namespace tavrin::proxy {
namespace {

using engines::childPath;
using engines::indexPath;
using engines::OptionObject;
using engines::pathError;

// `type` is in the key list though nothing here reads it: readKind has already matched it before
// calling. The other readers in the tables do the same.
Result<InboundOptions> readSocks(const json::Value& value, const std::string& path) {
  auto f = OptionObject::open(value, path, {"type", "tag", "listen", "listen_port"});
  if (!f) return fail(f.error());
  SocksInboundOptions o;
  if (auto r = f->string("tag", o.tag); !r) return fail(r.error());
  if (auto r = f->string("listen", o.listen, true); !r) return fail(r.error());
  if (auto r = f->listenPort("listen_port", o.listenPort, true); !r) return fail(r.error());
  return o;
}

// The year 9999's end: past any date a person means.
constexpr std::int64_t maxUnixSeconds = 253402300799;
// 1099511627776 bytes per second. The value is widened before the shift, as a 32-bit int could not
// hold the result.
constexpr std::int64_t maxRate = std::int64_t{1} << 40;

// Sets `out` only when the key is present, so that a missing bound stays distinct from a zero one:
// "quota": 0 is stored as a bound, no quota key as none. The number goes into a local first, so a
// refused value leaves `out` as it was.
template <class T>
Result<void> optionalInteger(const OptionObject& f, std::string_view key, std::optional<T>& out, std::int64_t min,
                             std::int64_t max) {
  if (!f.has(key)) return {};
  T value{};
  if (auto r = f.integer(key, value, min, max, true); !r) return fail(r.error());
  out = value;
  return {};
}

Result<VlessUserOptions> readUser(const json::Value& value, const std::string& path) {
  auto f = OptionObject::open(value, path, {"name", "uuid", "enabled", "expires", "quota", "rate"});
  if (!f) return fail(f.error());
  VlessUserOptions u;
  if (auto r = f->string("name", u.name); !r) return fail(r.error());
  // Only read as text here; whether it has the form of a UUID is not checked at this point.
  if (auto r = f->string("uuid", u.uuid, true); !r) return fail(r.error());
  if (auto r = f->boolean("enabled", u.bounds.enabled); !r) return fail(r.error());
  if (auto r = optionalInteger(*f, "expires", u.bounds.expires, 0, maxUnixSeconds); !r) return fail(r.error());
  // The limits are passed as signed 64-bit numbers, so the largest quota is 2^63 - 1 although the
  // field is unsigned.
  if (auto r = optionalInteger(*f, "quota", u.bounds.quota, 0, std::numeric_limits<std::int64_t>::max()); !r) {
    return fail(r.error());
  }
  // A rate of nothing is a user turned off; a terabyte a second is past any link.
  if (auto r = optionalInteger(*f, "rate", u.bounds.rate, 1, maxRate); !r) return fail(r.error());
  return u;
}

Result<InboundTLSOptions> readInboundTLS(const OptionObject& parent) {
  InboundTLSOptions t;
  auto f = parent.child("tls", {"enabled", "server_name", "certificate_path", "key_path"});
  if (!f) return fail(f.error());
  if (auto r = f->boolean("enabled", t.enabled); !r) return fail(r.error());
  if (auto r = f->string("server_name", t.serverName); !r) return fail(r.error());
  // Both paths are required exactly when TLS is enabled, so `enabled` has to be read before them.
  // With it false or left out, they may be missing.
  if (auto r = f->string("certificate_path", t.certificatePath, t.enabled); !r) return fail(r.error());
  if (auto r = f->string("key_path", t.keyPath, t.enabled); !r) return fail(r.error());
  return t;
}

Result<InboundOptions> readVless(const json::Value& value, const std::string& path) {
  auto f = OptionObject::open(value, path, {"type", "tag", "listen", "listen_port", "users", "tls"});
  if (!f) return fail(f.error());
  VlessInboundOptions o;
  if (auto r = f->string("tag", o.tag); !r) return fail(r.error());
  if (auto r = f->string("listen", o.listen, true); !r) return fail(r.error());
  if (auto r = f->listenPort("listen_port", o.listenPort, true); !r) return fail(r.error());
  auto users = f->array("users");
  if (!users) return fail(users.error());
  // Users keep the document's order, and one bad user fails the whole inbound. For a `path` of
  // "inbounds[0]" the second user is read under "inbounds[0].users[1]", so its errors point at the
  // entry itself. Repeated names or uuids are not looked for here.
  for (std::size_t i = 0; i < (*users)->size(); ++i) {
    auto u = readUser((**users)[i], indexPath(f->pathOf("users"), i));
    if (!u) return fail(u.error());
    o.users.push_back(std::move(*u));
  }
  auto tls = readInboundTLS(*f);
  if (!tls) return fail(tls.error());
  o.tls = std::move(*tls);
  return o;
}

Result<OutboundOptions> readDirect(const json::Value& value, const std::string& path) {
  auto f = OptionObject::open(value, path, {"type", "tag"});
  if (!f) return fail(f.error());
  DirectOutboundOptions o;
  if (auto r = f->string("tag", o.tag); !r) return fail(r.error());
  return o;
}

// Unlike the inbound side, no key here depends on `enabled`. An empty server name or certificate
// is passed on as it is, since each has its own meaning, and the certificate text is not parsed.
Result<OutboundTLSOptions> readOutboundTLS(const OptionObject& parent) {
  OutboundTLSOptions t;
  auto f = parent.child("tls", {"enabled", "server_name", "certificate"});
  if (!f) return fail(f.error());
  if (auto r = f->boolean("enabled", t.enabled); !r) return fail(r.error());
  if (auto r = f->string("server_name", t.serverName); !r) return fail(r.error());
  if (auto r = f->string("certificate", t.certificate); !r) return fail(r.error());
  return t;
}

Result<OutboundOptions> readVlessOut(const json::Value& value, const std::string& path) {
  auto f = OptionObject::open(value, path, {"type", "tag", "server", "server_port", "uuid", "tls"});
  if (!f) return fail(f.error());
  VlessOutboundOptions o;
  if (auto r = f->string("tag", o.tag); !r) return fail(r.error());
  if (auto r = f->string("server", o.server, true); !r) return fail(r.error());
  if (auto r = f->port("server_port", o.serverPort, true); !r) return fail(r.error());
  if (auto r = f->string("uuid", o.uuid, true); !r) return fail(r.error());
  auto tls = readOutboundTLS(*f);
  if (!tls) return fail(tls.error());
  o.tls = std::move(*tls);
  return o;
}

// A table row: the `type` text and the function that reads it. Readers return the direction's
// variant rather than their own struct, which gives all rows of a table one signature.
template <class Options>
struct Kind {
  std::string_view type;
  Result<Options> (*read)(const json::Value&, const std::string&);
};

const Kind<InboundOptions> inboundKinds[] = {
    {"socks", readSocks},
    {"vless", readVless},
};

// "vless" stands in both tables with different readers, so the direction decides which one runs.
const Kind<OutboundOptions> outboundKinds[] = {
    {"direct", readDirect},
    {"vless", readVlessOut},
};

// Taking the table as an array reference lets the compiler deduce its length and option type, so a
// new row needs no change here.
template <class Options, std::size_t N>
Result<Options> readKind(const Kind<Options> (&kinds)[N], const json::Value& value, const std::string& path) {
  const json::Value* type = value.find("type");
  // Checked ahead of the missing key, so that a number or a list is reported as not being an
  // object rather than as lacking a `type`.
  if (!value.isObject()) return fail(pathError(path, "must be an object"));
  if (type == nullptr) return fail(pathError(childPath(path, "type"), "missing"));
  const std::string* name = type->string();
  if (name == nullptr) return fail(pathError(childPath(path, "type"), "must be a string"));
  for (const auto& kind : kinds) {
    // The match is exact, case included: "VLESS" ends as an unknown type.
    if (kind.type == *name) return kind.read(value, path);
  }
  return fail(pathError(childPath(path, "type"), "unknown type \"" + *name + "\""));
}

}  // namespace

Result<InboundOptions> readInbound(const json::Value& value, const std::string& path) {
  return readKind(inboundKinds, value, path);
}

Result<OutboundOptions> readOutbound(const json::Value& value, const std::string& path) {
  return readKind(outboundKinds, value, path);
}

}  // namespace tavrin::proxy
