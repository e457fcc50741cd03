/*
 * Builds the SOCKS5 CONNECT request and judges the proxy's two replies. The order on the
 * connection is greeting, method reply, request, connect reply, and then the tunnel's own bytes.
 * The parsers keep no state: the caller passes everything received of the current reply from its
 * first byte, and on needMore reads at most that many further bytes and calls again.
 */
#include "engines/forward/wire/socks_client.hpp"

#include <algorithm>

#include "core/ip.hpp"

namespace tavrin::forward::wire {
namespace {

constexpr std::uint8_t kVersion5 = 0x05;
constexpr std::uint8_t kNoAuthentication = 0x00;
constexpr std::uint8_t kConnect = 0x01;
constexpr std::uint8_t kIPv4 = 0x01;
constexpr std::uint8_t kName = 0x03;
constexpr std::uint8_t kIPv6 = 0x04;
constexpr std::size_t kReplyHead = 4;  // version, code, reserved, address type (request and reply)
constexpr std::size_t kMaxName = 255;

SocksParse needMore(std::size_t bytes) { return {SocksParse::State::needMore, bytes, {}, 0}; }
SocksParse done(std::size_t length) { return {SocksParse::State::done, length, {}, 0}; }
SocksParse invalid(std::string reason, std::uint8_t refusal = 0) {
  return {SocksParse::State::invalid, 0, std::move(reason), refusal};
}

SocksParse wrongVersion(std::uint8_t version) {
  return invalid("malformed reply (version " + std::to_string(version) + ")");
}

}  // namespace

SocksParse parseSocksMethodReply(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return needMore(2);
  // Judged on the first byte alone, so a peer that does not answer with version 5 is refused
  // without waiting for a second.
  if (bytes[0] != kVersion5) return wrongVersion(bytes[0]);
  if (bytes.size() < 2) return needMore(1);
  // kSocksGreeting offers this one method, so any other answer ends the attempt.
  if (bytes[1] != kNoAuthentication) {
    return invalid("wants an authentication we do not offer (method " + std::to_string(bytes[1]) + ")");
  }
  return done(2);
}

Result<std::vector<std::uint8_t>> socksConnectRequest(std::string_view host, std::uint16_t port) {
  const auto ip = parseIP(host);
  // The 16 address bytes have no place for a zone, so a zoned IPv6 address is sent as a name, in
  // its text form.
  const bool asAddress = ip && ip->zone.empty();
  if (!asAddress && host.empty()) return failPlain("SOCKS5 proxy: no host to connect to");
  if (!asAddress && host.size() > kMaxName) return failPlain("SOCKS5 proxy: host name longer than 255 bytes");
  // A name takes one length byte more: "example.com" needs 12 bytes here and 18 in the whole
  // request.
  const std::size_t addressSize = asAddress ? (ip->v6 ? 16 : 4) : 1 + host.size();
  // Sized once and filled in place: version, command, reserved, address type, address, port.
  std::vector<std::uint8_t> out(kReplyHead + addressSize + 2);
  out[0] = kVersion5;
  out[1] = kConnect;
  out[2] = 0x00;
  auto at = out.begin() + static_cast<std::ptrdiff_t>(kReplyHead);
  if (asAddress) {
    out[3] = ip->v6 ? kIPv6 : kIPv4;
    at = std::copy_n(ip->bytes.begin(), addressSize, at);
  } else {
    out[3] = kName;
    *at++ = static_cast<std::uint8_t>(host.size());
    at = std::copy(host.begin(), host.end(), at);
  }
  // at now stands on the last two bytes, whichever branch ran; port 443 becomes 01 BB.
  at[0] = static_cast<std::uint8_t>(port >> 8);
  at[1] = static_cast<std::uint8_t>(port & 0xff);
  return out;
}

SocksParse parseSocksConnectReply(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return needMore(kReplyHead);
  if (bytes[0] != kVersion5) return wrongVersion(bytes[0]);
  // A refusal is reported as soon as the second byte is there, even if the rest of the reply never
  // comes.
  if (bytes.size() >= 2 && bytes[1] != 0) {
    return invalid("refused (reply " + std::to_string(bytes[1]) + ": " + std::string(socksReplyMeaning(bytes[1])) + ")",
                   bytes[1]);
  }
  if (bytes.size() < kReplyHead) return needMore(kReplyHead - bytes.size());
  // The reserved byte is not checked: it changes nothing about the reply's length or meaning.
  std::size_t length = 0;
  switch (bytes[3]) {
    case kIPv4: length = kReplyHead + 4 + 2; break;
    case kIPv6: length = kReplyHead + 16 + 2; break;
    case kName:
      // The total is unknown until the name's length byte has arrived. With a 9-byte name the
      // caller is asked for 4, then 1, then 11 bytes, 16 in all.
      if (bytes.size() < kReplyHead + 1) return needMore(1);
      length = kReplyHead + 1 + bytes[kReplyHead] + 2;
      break;
    // Without a known address type the reply's end cannot be worked out, so the parse stops here.
    default: return invalid("malformed reply (address type " + std::to_string(bytes[3]) + ")");
  }
  if (bytes.size() < length) return needMore(length - bytes.size());
  return done(length);
}

std::string_view socksReplyMeaning(std::uint8_t code) {
  switch (code) {
    case 0: return "succeeded";
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unassigned";
  }
}

}  // namespace tavrin::forward::wire
