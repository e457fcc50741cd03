/*
 * Accepts a VLESS client: TLS where the inbound has it, the request header, then the check of the
 * user's id and bounds. A mux command is served to its end by serveMux and gives an empty result;
 * a TCP request is routed, its outbound opened and its tunnel returned. A refused client gets no
 * answer in the protocol, since the two response bytes go out only before mux frames are served or
 * after the outbound has opened.
 */
#include <openssl/crypto.h>

#include "engines/proxy/inbound/inbounds.hpp"
#include "engines/proxy/inbound/mux_session.hpp"
#include "engines/common/buffer_pool.hpp"

namespace tavrin::proxy {
namespace {

// Compares every id in full, so the time taken tells nothing about how close a guess was.
const InboundUser* findUser(const std::vector<InboundUser>& users, const UserId& id) {
  const InboundUser* found = nullptr;
  for (const InboundUser& user : users) {
    // The comparison stands before the null check, so a match found early does not skip the later
    // comparisons. Of equal ids the first wins.
    if (CRYPTO_memcmp(user.id.data(), id.data(), id.size()) == 0 && found == nullptr) found = &user;
  }
  return found;
}

// The client's address as the log names it; its port changes with every try.
std::string peerAddress(TlsStream& client) {
  error_code ec;
  const auto peer = client.socket().remote_endpoint(ec);
  if (ec) return "an unknown address";
  const auto address = peer.address();
  // An IPv4 client on a dual-stack socket appears as a mapped IPv6 address; unwrapping it gives
  // the client one name, and so one refusal note, in either form.
  return address.is_v6() && address.to_v6().is_v4_mapped()
             ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string()
             : address.to_string();
}

}  // namespace

Task<std::optional<Tunnel>> openVlessTunnel(std::shared_ptr<Session> session, const InboundPart& inbound,
                                                const Services& services) {
  // One deadline covers the TLS handshake and the whole request header.
  session->dropAfter(services.handshakeTimeout);
  TlsStream& client = session->client;
  if (inbound.tls) {
    if (!client.startTls(inbound.tls.get(), TlsStream::Side::server)) co_return std::nullopt;
    if (co_await client.handshake()) co_return std::nullopt;
  }

  // The header and whatever payload came with it; the buffer goes back once that is forwarded.
  BufferLease lease;
  lease.acquire();
  std::span<std::uint8_t> buffer = lease.span();
  std::size_t have = 0;
  VlessRequest request;
  for (;;) {
    // Each pass parses everything gathered so far from the first byte, so a header may arrive
    // split at any point.
    Parse p = parseVlessRequest(buffer.first(have), request);
    if (p == Parse::invalid) co_return std::nullopt;
    if (p == Parse::complete) break;
    IoResult r = co_await client.readSome(buffer.subspan(have));
    if (r.error) co_return std::nullopt;
    have += r.bytes;
  }
  // Loaded once the header is complete, so the id is checked against the users in force then.
  // `user` points into this admission, which must stay held as long as the pointer is used.
  const std::shared_ptr<const Admission> admission = services.admission.load();
  const InboundUser* user = findUser(admission->users[inbound.index], request.user);
  // A session stopped while the header was read leaves no refusal in the log or the counters.
  if (session->stopped()) co_return std::nullopt;
  if (user == nullptr) {
    services.refusals.reportUnknownUser(services.log, inbound.path, peerAddress(client));
    co_return std::nullopt;
  }
  if (const Refusal refusal = refusalOf(*user, unixNow(admission->unixClock)); refusal != Refusal::none) {
    // Every such refusal is counted, though the log line below is limited to one a period.
    user->trafficRow.cell(session->reactor).refused.add(1);
    services.refusals.reportOutOfBounds(services.log, inbound.path, user->name, describe(refusal));
    co_return std::nullopt;
  }
  session->disarm();
  session->opening.leave();
  const std::uint8_t response[2] = {0, 0};  // version 0, no addons
  if (request.command == vlessCommandMux) {
    // The frames are copied out because the span points into the leased buffer, which is given
    // back before the mux connection starts its possibly long life.
    std::vector<std::uint8_t> ahead(buffer.begin() + request.length, buffer.begin() + have);
    lease.release();
    if (!co_await client.writeAll(response)) co_await serveMux(session, inbound, admission, *user, services, std::move(ahead));
    co_return std::nullopt;
  }
  if (request.command != vlessCommandTCP) {
    services.refusals.report(services.log, inbound.path, user->name, "a UDP request");
    co_return std::nullopt;
  }

  std::string line = inbound.path + ": user \"" + user->name + "\" to " + describe(request.destination);
  engines::TrafficCell& traffic = user->trafficRow.cell(session->reactor);
  RouteDecision decision = admission->router.decide(user->name, request.destination);
  if (decision.reject) {
    traffic.refused.add(1);
    services.log.write(Level::debug, line + " rejected by the rules");
    co_return std::nullopt;
  }
  const Outbound& outbound = *services.outbounds[decision.outbound];
  if (error_code ec = co_await outbound.open(*session, request.destination)) {
    if (!session->stopped()) services.log.write(Level::info, line + ": " + ec.message());
    co_return std::nullopt;
  }
  // Sent only now, so that a client whose outbound failed to open sees a close and not an accepted
  // request.
  if (co_await client.writeAll(response)) co_return std::nullopt;
  // With 100 bytes read and a header of 40, the 60 left are payload. They are forwarded straight
  // from the leased buffer, and their count goes into the tunnel because the relay sees only later
  // bytes.
  const std::size_t ahead = have - request.length;
  if (ahead > 0 && co_await session->upstream->writeAll(buffer.subspan(request.length, ahead))) co_return std::nullopt;
  services.log.write(Level::debug, line + " connected");
  co_return Tunnel{{outbound.upstreamPrefix(), &traffic, ahead, outbound.dialRecord(), user->meter},
                   {admission->generation, inbound.index, *user, request.destination, decision.outbound}};
}

// An IP takes precedence over a domain when both are set, and a mapped IPv6 address is shown as
// IPv4. The brackets keep the colons of an IPv6 address apart from the one before the port.
std::string describe(const Destination& destination) {
  std::string host = destination.domain;
  if (destination.ip) {
    IPAddress ip = destination.ip->unmapped();
    if (ip.v6) {
      asio::ip::address_v6::bytes_type b;
      std::copy(ip.bytes.begin(), ip.bytes.end(), b.begin());
      host = '[';  // appended piece by piece: g++ 12 warns falsely about "[" + std::string
      host += asio::ip::address_v6(b).to_string();
      host += ']';
    } else {
      host = asio::ip::address_v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]}).to_string();
    }
  }
  host += ':';
  host += std::to_string(destination.port);
  return host;
}

}  // namespace tavrin::proxy
