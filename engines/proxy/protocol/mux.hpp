// The multiplexed framing a VLESS client speaks after a request of the mux command (Mux.Cool), as
// pure functions over bytes. Both sides send the same frames: a 2-byte metadata length, the
// metadata (stream id, status, options, and for a new stream its network, port and address),
// then, with the data option, a 2-byte data length and the data.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engines/proxy/protocol/destination.hpp"

namespace tavrin::proxy {

enum class MuxStatus : std::uint8_t { open = 1, keep = 2, end = 3, keepAlive = 4 };

inline constexpr std::uint8_t muxOptionData = 0x01;
inline constexpr std::uint8_t muxOptionError = 0x02;
inline constexpr std::uint8_t muxNetworkTCP = 1;
inline constexpr std::uint8_t muxNetworkUDP = 2;
// Metadata longer than a new stream's with the longest name and an 8-byte global id is refused,
// so a frame's header always fits a small buffer.
inline constexpr std::size_t muxMaxMetadata = 512;
// A server frame's header before its data: lengths, id, status, options.
inline constexpr std::size_t muxDataHeader = 2 + 4 + 2;

struct MuxFrame {
  std::uint16_t id = 0;
  MuxStatus status = MuxStatus::keep;
  std::uint8_t options = 0;
  std::uint8_t network = 0;  // new streams only
  Destination destination;   // new streams only
  std::size_t headerLength = 0;  // through the data length; the data follows
  std::size_t dataLength = 0;

  bool hasError() const { return (options & muxOptionError) != 0; }
};

// Reads a frame's header: complete once the metadata and, with the data option, the data's
// length are in. Metadata past what a status defines (a UDP stream's global id) is skipped.
Parse parseMuxFrameHeader(std::span<const std::uint8_t> bytes, MuxFrame& out);

// Writes the header of a keep frame carrying `dataLength` bytes into
// the muxDataHeader bytes at `out`.
void writeMuxDataHeader(std::span<std::uint8_t, muxDataHeader> out, std::uint16_t id, std::size_t dataLength);
// Appends the frame that ends a stream, with the error option when `error` (a reset).
void appendMuxEnd(std::vector<std::uint8_t>& out, std::uint16_t id, bool error);
// Appends the frame that opens a stream, with `data` when not empty (a client's first frame).
void appendMuxOpen(std::vector<std::uint8_t>& out, std::uint16_t id, std::uint8_t network, const Destination& destination,
                   std::span<const std::uint8_t> data);

}  // namespace tavrin::proxy
