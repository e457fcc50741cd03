#include "engines/proxy/protocol/mux.hpp"

#include "engines/proxy/protocol/address_codec.hpp"

namespace tavrin::proxy {
namespace {

constexpr std::uint8_t typeIPv4 = 1;
constexpr std::uint8_t typeDomain = 2;
constexpr std::uint8_t typeIPv6 = 3;
constexpr std::size_t lengthSize = 2;
constexpr std::size_t commonMetadata = 4;  // id, status, options

std::uint16_t readU16(std::span<const std::uint8_t> bytes, std::size_t pos) {
  return static_cast<std::uint16_t>(bytes[pos] << 8 | bytes[pos + 1]);
}

void putU16(std::uint8_t* out, std::size_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value & 0xff);
}

void appendU16(std::vector<std::uint8_t>& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

// The network, port and address of a new stream, inside `metadata` from `pos`.
Parse readTarget(std::span<const std::uint8_t> metadata, std::size_t pos, MuxFrame& out) {
  if (metadata.size() < pos + 4) return Parse::invalid;
  out.network = metadata[pos];
  if (out.network != muxNetworkTCP && out.network != muxNetworkUDP) return Parse::invalid;
  out.destination.port = readU16(metadata, pos + 1);
  AddressKind kind;
  switch (metadata[pos + 3]) {
    case typeIPv4: kind = AddressKind::ipv4; break;
    case typeDomain: kind = AddressKind::domain; break;
    case typeIPv6: kind = AddressKind::ipv6; break;
    default: return Parse::invalid;
  }
  pos += 4;
  // The metadata's length is known, so an address running past it is a fault, not a wait.
  Parse p = readAddress(metadata, pos, kind, out.destination);
  return p == Parse::incomplete ? Parse::invalid : p;
}

}  // namespace

Parse parseMuxFrameHeader(std::span<const std::uint8_t> bytes, MuxFrame& out) {
  if (bytes.size() < lengthSize) return Parse::incomplete;
  const std::size_t metadataLength = readU16(bytes, 0);
  if (metadataLength < commonMetadata || metadataLength > muxMaxMetadata) return Parse::invalid;
  if (bytes.size() < lengthSize + metadataLength) return Parse::incomplete;
  std::span<const std::uint8_t> metadata = bytes.subspan(lengthSize, metadataLength);
  out.id = readU16(metadata, 0);
  const std::uint8_t status = metadata[2];
  if (status < static_cast<std::uint8_t>(MuxStatus::open) || status > static_cast<std::uint8_t>(MuxStatus::keepAlive)) {
    return Parse::invalid;
  }
  out.status = static_cast<MuxStatus>(status);
  out.options = metadata[3];
  out.network = 0;
  out.destination = {};
  if (out.status == MuxStatus::open) {
    if (Parse p = readTarget(metadata, commonMetadata, out); p != Parse::complete) return p;
  }
  std::size_t pos = lengthSize + metadataLength;
  out.dataLength = 0;
  if ((out.options & muxOptionData) != 0) {
    if (bytes.size() < pos + lengthSize) return Parse::incomplete;
    out.dataLength = readU16(bytes, pos);
    pos += lengthSize;
  }
  out.headerLength = pos;
  return Parse::complete;
}

void writeMuxDataHeader(std::span<std::uint8_t, muxDataHeader> out, std::uint16_t id, std::size_t dataLength) {
  putU16(&out[0], commonMetadata);
  putU16(&out[2], id);
  out[4] = static_cast<std::uint8_t>(MuxStatus::keep);
  out[5] = muxOptionData;
  putU16(&out[6], dataLength);
}

void appendMuxEnd(std::vector<std::uint8_t>& out, std::uint16_t id, bool error) {
  appendU16(out, commonMetadata);
  appendU16(out, id);
  out.push_back(static_cast<std::uint8_t>(MuxStatus::end));
  out.push_back(error ? muxOptionError : 0);
}

void appendMuxOpen(std::vector<std::uint8_t>& out, std::uint16_t id, std::uint8_t network, const Destination& destination,
                   std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> metadata;
  appendU16(metadata, id);
  metadata.push_back(static_cast<std::uint8_t>(MuxStatus::open));
  metadata.push_back(data.empty() ? 0 : muxOptionData);
  metadata.push_back(network);
  appendU16(metadata, destination.port);
  appendAddress(metadata, destination, typeIPv4, typeDomain, typeIPv6);
  appendU16(out, metadata.size());
  out.insert(out.end(), metadata.begin(), metadata.end());
  if (data.empty()) return;
  appendU16(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace tavrin::proxy
