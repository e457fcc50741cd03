// The engine assembled from its options: everything checked that can be checked without opening
// a port (addresses, certificates and keys, user ids, tags, rule references).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "engines/proxy/net/asio.hpp"
#include "engines/proxy/options/options.hpp"
#include "engines/proxy/outbound/outbound.hpp"
#include "engines/proxy/protocol/vless.hpp"
#include "engines/proxy/route/router.hpp"
#include "engines/proxy/tls/tls_context.hpp"

namespace tavrin::proxy {

struct InboundUser {
  std::string name;
  UserId id{};
  std::size_t trafficRow = 0;  // the engine's row of traffic counts for this name
};

struct InboundPart {
  enum class Kind { socks, vless };
  Kind kind = Kind::socks;
  std::string tag;
  std::string path;  // "inbounds[0]", for messages
  tcp::endpoint endpoint;
  std::vector<InboundUser> users;  // vless
  TlsContext tls;                  // vless over TLS
  std::size_t trafficRow = 0;      // socks: the inbound's one row of traffic counts
};

struct Parts {
  std::vector<InboundPart> inbounds;
  std::vector<std::unique_ptr<Outbound>> outbounds;
  Router router;
};

Result<Parts> assemble(const Options& options);

}  // namespace tavrin::proxy
