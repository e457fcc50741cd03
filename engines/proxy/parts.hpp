// The engine assembled from its options: everything checked that can be checked without opening
// a port (addresses, certificates and keys, user ids, tags, rule references).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "engines/common/traffic.hpp"
#include "engines/proxy/bounds/user_meter.hpp"
#include "engines/proxy/net/asio.hpp"
#include "engines/proxy/options/options.hpp"
#include "engines/proxy/outbound/outbound.hpp"
#include "engines/proxy/protocol/vless.hpp"
#include "engines/proxy/route/router.hpp"
#include "engines/proxy/tls/tls_context.hpp"

namespace tavrin::proxy {

// A name's row of traffic counts in one of the engine's tables.
struct TrafficRow {
  engines::TrafficTable* table = nullptr;
  std::size_t row = 0;
  engines::TrafficCell& cell(std::size_t reactor) const { return table->cell(reactor, row); }
};

struct InboundUser {
  std::string name;
  UserId id{};
  UserBounds bounds;
  TrafficRow trafficRow;      // the engine's row of traffic counts for this name
  UserMeter* meter = nullptr;  // and its meter, which counts against these bounds
};

struct InboundPart {
  enum class Kind { socks, vless };
  Kind kind = Kind::socks;
  std::string tag;
  std::size_t index = 0;  // in the document's inbounds
  std::string path;       // "inbounds[0]", for messages
  tcp::endpoint endpoint;
  std::vector<InboundUser> users;  // vless; the engine keeps them in its admission
  TlsContext tls;                  // vless over TLS
  TrafficRow trafficRow;           // socks: the inbound's one row of traffic counts
};

struct Parts {
  std::vector<InboundPart> inbounds;
  std::vector<std::unique_ptr<Outbound>> outbounds;
  Router router;  // the engine keeps it in its admission
};

Result<Parts> assemble(const Options& options);

}  // namespace tavrin::proxy
