#include <vector>

#include "engines/proxy/outbound/dial.hpp"
#include "engines/proxy/outbound/outbound.hpp"

namespace tavrin::proxy {
namespace {

class VlessOutbound final : public Outbound {
 public:
  VlessOutbound(VlessServer server, std::chrono::milliseconds connectTimeout)
      : server_(std::move(server)), connectTimeout_(connectTimeout) {}

  Task<error_code> open(Session& session, const Destination& destination) const override {
    // One deadline covers the connection, the TLS handshake and the request header.
    session.limitUpstream(connectTimeout_);
    error_code ec = co_await connect(session, destination);
    session.disarm();
    co_return ec;
  }

  // Its response header comes with its first bytes, which may be long after the request.
  UpstreamPrefix upstreamPrefix() const override { return parseVlessResponse; }

 private:
  Task<error_code> connect(Session& session, const Destination& destination) const {
    if (error_code ec = co_await dial(session, server_.address)) co_return ec;
    TlsStream& upstream = *session.upstream;
    if (server_.tls) {
      if (!upstream.startTls(server_.tls.get(), TlsStream::Side::client, server_.serverName)) co_return asio::error::no_memory;
      if (error_code ec = co_await upstream.handshake()) co_return ec;
    }
    std::vector<std::uint8_t> header;
    appendVlessRequest(header, server_.user, destination);
    co_return co_await upstream.writeAll(header);
  }

  VlessServer server_;
  std::chrono::milliseconds connectTimeout_;
};

}  // namespace

std::unique_ptr<Outbound> makeVlessOutbound(VlessServer server, std::chrono::milliseconds connectTimeout) {
  return std::make_unique<VlessOutbound>(std::move(server), connectTimeout);
}

}  // namespace tavrin::proxy
