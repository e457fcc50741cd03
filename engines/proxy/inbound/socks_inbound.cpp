/*
 * Takes a SOCKS5 client from its greeting to a connected upstream. handshake reads the greeting
 * and the request through one buffer and answers refusals itself; openSocksTunnel then routes the
 * destination, opens the outbound, sends the success reply and forwards what the client sent
 * ahead. An empty result means that no tunnel came about, through a refusal, an error or a stopped
 * session. The handshake deadline is disarmed before routing and opening begin.
 */
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "engines/proxy/inbound/inbounds.hpp"
#include "engines/proxy/protocol/socks.hpp"

namespace tavrin::proxy {
namespace {

struct SocksAccepted {
  Destination destination;
  std::vector<std::uint8_t> early;  // bytes the client sent after its request, without waiting
};

// Reads until `parse` decides; incomplete means the input ended or failed first.
template <class Parsed, class Parser>
Task<Parse> readUntilParsed(TlsStream& client, std::span<std::uint8_t> buffer, std::size_t& have, Parsed& out, Parser parse) {
  for (;;) {
    // Parsing comes before reading because the client may send its request together with the
    // greeting; those bytes are then already in the buffer.
    Parse p = parse(std::span<const std::uint8_t>(buffer.first(have)), out);
    if (p != Parse::incomplete) co_return p;
    // A full buffer that still does not parse cannot be completed, and a further read would have
    // no room.
    if (have == buffer.size()) co_return Parse::invalid;
    IoResult r = co_await client.readSome(buffer.subspan(have));
    if (r.error) co_return Parse::incomplete;
    have += r.bytes;
  }
}

Task<error_code> reply(TlsStream& client, std::uint8_t code) {
  auto bytes = socksReply(code);
  co_return co_await client.writeAll(bytes);
}

// The greeting and the request. Replies to refusals itself; nothing comes back then.
Task<std::optional<SocksAccepted>> handshake(Session& session) {
  TlsStream& client = session.client;
  std::array<std::uint8_t, 600> buffer;  // a greeting (at most 257 bytes) or a request (at most 262)
  std::size_t have = 0;

  SocksGreeting greeting;
  if (co_await readUntilParsed(client, buffer, have, greeting, parseSocksGreeting) != Parse::complete) co_return std::nullopt;
  const std::uint8_t method[2] = {5, static_cast<std::uint8_t>(greeting.noAuthOffered ? 0x00 : 0xFF)};
  // writeAll returns an error code, so true means failure. The 0xFF answer, no acceptable method,
  // goes out before the handshake gives up.
  if (co_await client.writeAll(method) || !greeting.noAuthOffered) co_return std::nullopt;
  have -= greeting.length;
  // The request parser expects its input at byte 0: with 13 bytes read and a greeting of 3, the
  // other 10 move to the front. The two ranges may overlap, hence memmove.
  std::memmove(buffer.data(), buffer.data() + greeting.length, have);

  SocksRequest request;
  Parse p = co_await readUntilParsed(client, buffer, have, request, parseSocksRequest);
  // Only a parse failure that carries a refusal code is answered; input that ended early gets no
  // reply.
  if (p == Parse::invalid && request.refusal != 0) co_await reply(client, request.refusal);
  if (p != Parse::complete) co_return std::nullopt;
  if (request.command != socksCommandConnect) {
    co_await reply(client, socksCommandNotSupported);
    co_return std::nullopt;
  }
  SocksAccepted accepted{request.destination, {}};
  accepted.early.assign(buffer.begin() + static_cast<std::ptrdiff_t>(request.length), buffer.begin() + static_cast<std::ptrdiff_t>(have));
  co_return accepted;
}

// Aborted and timed-out opens are reported as an unreachable host; an error not listed here
// becomes a general failure.
std::uint8_t refusalFor(error_code ec) {
  if (ec == asio::error::connection_refused) return socksConnectionRefused;
  if (ec == asio::error::host_not_found || ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
      ec == asio::error::operation_aborted || ec == asio::error::timed_out) {
    return socksHostUnreachable;
  }
  return socksGeneralFailure;
}

}  // namespace

Task<std::optional<Tunnel>> openSocksTunnel(std::shared_ptr<Session> session, const InboundPart& inbound,
                                                const Services& services) {
  session->dropAfter(services.handshakeTimeout);
  std::optional<SocksAccepted> accepted = co_await handshake(*session);
  if (!accepted || session->stopped()) co_return std::nullopt;
  session->disarm();
  session->opening.leave();

  engines::TrafficCell& traffic = inbound.trafficRow.cell(session->reactor);
  // Held to the end of the coroutine, so the router that decides and the generation recorded in
  // the tunnel belong to one admission even if another is stored while the outbound opens.
  const std::shared_ptr<const Admission> admission = services.admission.load();
  RouteDecision decision = admission->router.decide("", accepted->destination);
  if (decision.reject) {
    traffic.refused.add(1);
    services.log.write(Level::debug, "socks: " + describe(accepted->destination) + " rejected by the rules");
    co_await reply(session->client, socksNotAllowed);
    co_return std::nullopt;
  }
  const Outbound& outbound = *services.outbounds[decision.outbound];
  if (error_code ec = co_await outbound.open(*session, accepted->destination)) {
    if (!session->stopped()) {
      services.log.write(Level::info, "socks: " + describe(accepted->destination) + ": " + ec.message());
      co_await reply(session->client, refusalFor(ec));
    }
    co_return std::nullopt;
  }
  if (co_await reply(session->client, socksSucceeded)) co_return std::nullopt;
  // These bytes do not pass through the relay's own reads, so their count goes along in the
  // tunnel.
  if (!accepted->early.empty() && co_await session->upstream->writeAll(accepted->early)) co_return std::nullopt;
  services.log.write(Level::debug, "socks: " + describe(accepted->destination) + " connected");
  co_return Tunnel{{outbound.upstreamPrefix(), &traffic, accepted->early.size(), outbound.dialRecord()},
                   {admission->generation, inbound.index, std::nullopt, accepted->destination, decision.outbound}};
}

}  // namespace tavrin::proxy
