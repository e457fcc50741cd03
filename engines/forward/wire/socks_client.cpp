#include "engines/forward/wire/socks_client.hpp"

#include "core/ip.hpp"

namespace tavrin::forward::wire {
namespace {

constexpr std::uint8_t kVersion5 = 0x05;
constexpr std::uint8_t kNoAuthentication = 0x00;
constexpr std::uint8_t kConnect = 0x01;
constexpr std::uint8_t kIPv4 = 0x01;
constexpr std::uint8_t kName = 0x03;
constexpr std::uint8_t kIPv6 = 0x04;
constexpr std::size_t kReplyHead = 4;  // version, reply code, reserved, address type
constexpr std::size_t kMaxName = 255;

SocksParse needMore(std::size_t bytes) { return {SocksParse::State::needMore, bytes, {}, 0}; }
SocksParse done(std::size_t length) { return {SocksParse::State::done, length, {}, 0}; }
SocksParse invalid(std::string reason, std::uint8_t refusal = 0) {
  return {SocksParse::State::invalid, 0, std::move(reason), refusal};
}

SocksParse wrongVersion(std::uint8_t version) {
  return invalid("malformed reply (version " + std::to_string(version) + ")");
}

void appendPort(std::vector<std::uint8_t>& out, std::uint16_t port) {
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
}

}  // namespace

SocksParse parseSocksMethodReply(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return needMore(2);
  if (bytes[0] != kVersion5) return wrongVersion(bytes[0]);
  if (bytes.size() < 2) return needMore(1);
  if (bytes[1] != kNoAuthentication) {
    return invalid("wants an authentication we do not offer (method " + std::to_string(bytes[1]) + ")");
  }
  return done(2);
}

Result<std::vector<std::uint8_t>> socksConnectRequest(std::string_view host, std::uint16_t port) {
  std::vector<std::uint8_t> out = {kVersion5, kConnect, 0x00};
  if (auto ip = parseIP(host); ip && ip->zone.empty()) {
    const std::size_t size = ip->v6 ? 16 : 4;
    out.push_back(ip->v6 ? kIPv6 : kIPv4);
    out.insert(out.end(), ip->bytes.begin(), ip->bytes.begin() + static_cast<std::ptrdiff_t>(size));
  } else {
    if (host.empty()) return failPlain("SOCKS5 proxy: no host to connect to");
    if (host.size() > kMaxName) return failPlain("SOCKS5 proxy: host name longer than 255 bytes");
    out.push_back(kName);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  appendPort(out, port);
  return out;
}

SocksParse parseSocksConnectReply(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return needMore(kReplyHead);
  if (bytes[0] != kVersion5) return wrongVersion(bytes[0]);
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
      if (bytes.size() < kReplyHead + 1) return needMore(1);
      length = kReplyHead + 1 + bytes[kReplyHead] + 2;
      break;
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
