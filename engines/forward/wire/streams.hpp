// The frames of a carrier: a work connection that carries many user connections as streams, and
// the per-stream flow control, as a pure codec (no I/O). The layout is in PROTOCOL.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::forward::wire {

inline constexpr std::size_t kStreamHeaderSize = 7;  // type, stream id (4), body length (2)
inline constexpr std::size_t kMaxStreamData = 65535;
// What each side may have in flight on one stream before the reader gives room back: the
// reader's buffer for that stream. Large enough that one bulk stream keeps a fast link busy
// while the room given back is on its way.
inline constexpr std::size_t kStreamWindow = 1 << 20;
// A feature word of the login exchange: the client names it after its id, the server in the
// reason of a successful LoginResult; streams are used only when both did.
inline constexpr std::string_view kStreamsFeature = "streams";

enum class StreamType : std::uint8_t {
  open = 0x20,    // body: proxy name (text); sent by the server
  data = 0x21,    // body: 1 to 65535 bytes
  end = 0x22,     // no more data this way
  reset = 0x23,   // the stream is gone both ways
  window = 0x24,  // body: 4-byte increment of the sender's room
};

struct StreamHeader {
  StreamType type;
  std::uint32_t id;
  std::size_t length;
};

// Refuses an unknown type, stream 0, and a body length its type does not allow.
Result<StreamHeader> decodeStreamHeader(std::span<const std::uint8_t, kStreamHeaderSize> bytes);
void putStreamHeader(std::uint8_t* out, StreamType type, std::uint32_t id, std::size_t length);

// A control frame (open, end, reset, window), header and body, small enough to live in place.
struct StreamControl {
  std::array<std::uint8_t, kStreamHeaderSize + 2 + 512> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> span() const { return {bytes.data(), size}; }
};
StreamControl encodeOpen(std::uint32_t id, const std::string& proxyName);  // name: a valid text
StreamControl encodeEnd(std::uint32_t id);
StreamControl encodeReset(std::uint32_t id);
StreamControl encodeWindow(std::uint32_t id, std::uint32_t increment);

Result<std::string> decodeOpenBody(std::span<const std::uint8_t> body);
Result<std::uint32_t> decodeWindowBody(std::span<const std::uint8_t> body);

// The sender's side of one stream: the bytes it may still send.
class SendWindow {
 public:
  std::size_t room() const { return room_; }
  void take(std::size_t n) { room_ -= n; }
  // False when the peer gives more room than a window holds: a broken peer.
  bool grant(std::uint32_t increment);

 private:
  std::size_t room_ = kStreamWindow;
};

// The reader's side of one stream: what arrived and what went on to the socket.
class ReceiveWindow {
 public:
  // False when more arrived than the room given: the peer broke the window.
  bool arrive(std::size_t n);
  // Bytes handed on; returns the room to give back now (0: not yet, to spare small frames).
  std::uint32_t consume(std::size_t n);
  std::size_t buffered() const { return buffered_; }

 private:
  std::size_t buffered_ = 0;  // arrived, not yet handed on
  std::size_t owed_ = 0;      // handed on, not yet given back
  std::size_t given_ = kStreamWindow;  // room the peer may still use
};

bool namesFeature(std::string_view words, std::string_view feature);

}  // namespace tavrin::forward::wire
