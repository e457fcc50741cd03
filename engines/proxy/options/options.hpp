// The proxy engine's option set: one struct per kind, as the document names its keys. The reader
// fills these strictly; the engine's creation checks what needs files, parsing or cross-references.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavrin::proxy {

struct LogOptions {
  bool disabled = false;
  std::string level = "info";  // trace, debug, info, warn, error, fatal, panic
  bool timestamp = true;

  bool operator==(const LogOptions&) const = default;
};

struct SocksInboundOptions {
  std::string tag;
  std::string listen;
  std::uint16_t listenPort = 0;  // 0: the system picks one (tests)

  bool operator==(const SocksInboundOptions&) const = default;
};

// What a user may do, beyond being known: none of these set is no bound at all.
struct UserBounds {
  bool enabled = true;
  std::optional<std::int64_t> expires;  // Unix seconds; from then on the user is refused
  // Payload bytes of the current period, both directions together; when the period starts is
  // the runtime's to say (Engine::setPeriodBytes).
  std::optional<std::uint64_t> quota;
  std::optional<std::uint64_t> rate;  // payload bytes per second, each direction on its own

  bool operator==(const UserBounds&) const = default;
};

struct VlessUserOptions {
  std::string name;
  std::string uuid;  // as typed; every form core's uuidBytes accepts
  UserBounds bounds;

  bool operator==(const VlessUserOptions&) const = default;
};

struct InboundTLSOptions {
  bool enabled = false;
  std::string serverName;
  std::string certificatePath;
  std::string keyPath;

  bool operator==(const InboundTLSOptions&) const = default;
};

struct VlessInboundOptions {
  std::string tag;
  std::string listen;
  std::uint16_t listenPort = 0;
  std::vector<VlessUserOptions> users;
  InboundTLSOptions tls;

  bool operator==(const VlessInboundOptions&) const = default;
};

struct DirectOutboundOptions {
  std::string tag;

  bool operator==(const DirectOutboundOptions&) const = default;
};

struct OutboundTLSOptions {
  bool enabled = false;
  std::string serverName;   // SNI and the name checked in the certificate; the server when empty
  std::string certificate;  // PEM text trusted as the only roots; the system's store when empty

  bool operator==(const OutboundTLSOptions&) const = default;
};

struct VlessOutboundOptions {
  std::string tag;
  std::string server;
  std::uint16_t serverPort = 0;
  std::string uuid;
  OutboundTLSOptions tls;

  bool operator==(const VlessOutboundOptions&) const = default;
};

using InboundOptions = std::variant<SocksInboundOptions, VlessInboundOptions>;
using OutboundOptions = std::variant<DirectOutboundOptions, VlessOutboundOptions>;

struct RuleOptions {
  std::vector<std::string> authUser;
  std::vector<std::string> ipCidr;
  std::vector<std::uint16_t> port;
  std::vector<std::string> portRange;  // "start:end"
  std::string action = "route";        // "route" or "reject"
  std::string outbound;

  bool operator==(const RuleOptions&) const = default;
};

struct RouteOptions {
  std::vector<RuleOptions> rules;
  std::optional<std::string> final;  // the first outbound when absent

  bool operator==(const RouteOptions&) const = default;
};

struct Options {
  LogOptions log;
  std::vector<InboundOptions> inbounds;
  std::vector<OutboundOptions> outbounds;
  RouteOptions route;
  // Not part of the document: limits a caller may tighten (tests do).
  std::chrono::milliseconds handshakeTimeout{10000};  // TLS handshake plus request header
  std::chrono::milliseconds connectTimeout{10000};    // each outbound connection attempt
  // A relayed connection that moves no byte for this long is closed; after a half-close the
  // direction that is left is held to the same limit.
  std::chrono::milliseconds idleTimeout{300000};
  // Connections still in their handshake (TLS and the request header) that one inbound holds, and
  // that one source (an IPv4 address, an IPv6 /64) holds on it. Loopback sources are held only to
  // the inbound's total: the public entry and this machine's own clients all come from there.
  std::size_t handshakesPerInbound = 512;
  std::size_t handshakesPerSource = 32;
  // The Unix seconds users' expiry is judged by: the system's clock when null (tests set one).
  std::int64_t (*unixClock)() = nullptr;
  // Reactor threads, each with its own listener on every inbound; 0: one per CPU the process may
  // run on.
  unsigned threads = 0;

  bool operator==(const Options&) const = default;
};

}  // namespace tavrin::proxy
