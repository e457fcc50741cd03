#include <vector>

#include "engines/proxy/inbound/inbounds.hpp"
#include "engines/proxy/outbound/dial.hpp"
#include "engines/proxy/outbound/outbound.hpp"
#include "engines/proxy/outbound/spares.hpp"

namespace tavrin::proxy {
namespace {

// How long a connection made ahead waits for a session to take it.
constexpr std::chrono::seconds spareLifetime{2};

class VlessOutbound final : public Outbound {
 public:
  VlessOutbound(VlessServer server, std::chrono::milliseconds connectTimeout)
      : server_(std::move(server)),
        connectTimeout_(connectTimeout),
        record_(std::make_unique<DialRecord>(describe(server_.address))),
        spares_(std::make_shared<Spares>([this](Session& session) { return limited(session, nullptr); }, spareLifetime)) {}

  // A connection made ahead, if its reactor has one, else a new one; then the request header.
  Task<error_code> open(Session& session, const Destination& destination) const override {
    if (std::optional<TlsStream> spare = spares_->take(session.executor())) {
      session.upstream.emplace(std::move(*spare));
      co_return co_await sendRequest(*session.upstream, destination);
    }
    co_return co_await limited(session, &destination);
  }

  void close() override { spares_->close(); }

  // Its response header comes with its first bytes, which may be long after the request.
  UpstreamPrefix upstreamPrefix() const override { return parseVlessResponse; }

  DialRecord* dialRecord() const override { return record_.get(); }

 private:
  // One deadline covers the connection, the TLS handshake and the request header, if one is given.
  Task<error_code> limited(Session& session, const Destination* destination) const {
    session.limitUpstream(connectTimeout_);
    error_code ec = co_await connect(session);
    if (!ec && destination != nullptr) ec = co_await sendRequest(*session.upstream, *destination);
    session.disarm();
    co_return ec;
  }

  Task<error_code> connect(Session& session) const {
    if (error_code ec = co_await dial(session, server_.address)) {
      recordDialFailure(session, ec);
      co_return ec;
    }
    TlsStream& upstream = *session.upstream;
    if (server_.tls) {
      if (!upstream.startTls(server_.tls.get(), TlsStream::Side::client, server_.serverName)) co_return asio::error::no_memory;
      if (error_code ec = co_await upstream.handshake()) {
        if (session.stopped()) co_return ec;
        if (timedOut(ec)) {
          record_->failed(DialFailure::Step::timeout, "");  // a port that took the connection and said nothing
        } else {
          record_->failed(DialFailure::Step::tls, ec.message());
        }
        co_return ec;
      }
    }
    co_return error_code{};
  }

  // Our deadline cancels a pending step: an abort the session did not ask for is a timeout.
  static bool timedOut(error_code ec) { return ec == asio::error::operation_aborted || ec == asio::error::timed_out; }

  // A session that was stopped (its client left, the engine closes) says nothing of the server.
  void recordDialFailure(const Session& session, error_code ec) const {
    if (session.stopped()) return;
    if (ec == asio::error::connection_refused) {
      record_->failed(DialFailure::Step::refused, "");
    } else if (timedOut(ec)) {
      record_->failed(DialFailure::Step::timeout, "");
    } else {
      record_->failed(DialFailure::Step::unreachable, ec.message());
    }
  }

  Task<error_code> sendRequest(TlsStream& upstream, const Destination& destination) const {
    std::vector<std::uint8_t> header;
    appendVlessRequest(header, server_.user, destination);
    co_return co_await upstream.writeAll(header);
  }

  VlessServer server_;
  std::chrono::milliseconds connectTimeout_;
  std::unique_ptr<DialRecord> record_;
  std::shared_ptr<Spares> spares_;
};

}  // namespace

std::unique_ptr<Outbound> makeVlessOutbound(VlessServer server, std::chrono::milliseconds connectTimeout) {
  return std::make_unique<VlessOutbound>(std::move(server), connectTimeout);
}

}  // namespace tavrin::proxy
