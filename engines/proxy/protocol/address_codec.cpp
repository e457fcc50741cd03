#include "engines/proxy/protocol/address_codec.hpp"

#include <algorithm>

namespace tavrin::proxy {

Parse readAddress(std::span<const std::uint8_t> bytes, std::size_t& pos, AddressKind kind, Destination& out) {
  std::size_t size = 0;
  if (kind == AddressKind::domain) {
    if (pos >= bytes.size()) return Parse::incomplete;
    size = bytes[pos];
    if (size == 0) return Parse::invalid;
    ++pos;
  } else {
    size = kind == AddressKind::ipv4 ? 4 : 16;
  }
  if (bytes.size() - pos < size) return Parse::incomplete;
  auto field = bytes.subspan(pos, size);
  pos += size;
  if (kind == AddressKind::domain) {
    // A name with a zero byte would be cut short by the resolver and reach another host.
    if (std::find(field.begin(), field.end(), 0) != field.end()) return Parse::invalid;
    out.domain.assign(field.begin(), field.end());
    out.ip.reset();
  } else {
    IPAddress ip;
    ip.v6 = kind == AddressKind::ipv6;
    std::copy(field.begin(), field.end(), ip.bytes.begin());
    out.ip = ip;
    out.domain.clear();
  }
  return Parse::complete;
}

void appendAddress(std::vector<std::uint8_t>& out, const Destination& d, std::uint8_t ipv4Code, std::uint8_t domainCode,
                   std::uint8_t ipv6Code) {
  if (d.ip) {
    out.push_back(d.ip->v6 ? ipv6Code : ipv4Code);
    out.insert(out.end(), d.ip->bytes.begin(), d.ip->bytes.begin() + (d.ip->v6 ? 16 : 4));
    return;
  }
  out.push_back(domainCode);
  out.push_back(static_cast<std::uint8_t>(d.domain.size()));
  out.insert(out.end(), d.domain.begin(), d.domain.end());
}

}  // namespace tavrin::proxy
