// The frames of a carrier: a work connection that carries many user connections as streams, and
// the per-stream flow control, as a pure codec (no I/O). The layout is in PROTOCOL.md.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::forward::wire {

inline constexpr std::size_t kStreamHeaderSize = 7;  // type, stream id (4), body length (2)
inline constexpr std::size_t kMaxStreamData = 65535;
// The most each side may have in flight on one stream before the reader gives room back: the
// reader's buffer for that stream. Large enough that one bulk stream keeps a fast link busy
// while the room given back is on its way. A peer of an earlier version gives every stream this
// much from its start.
inline constexpr std::size_t kStreamWindow = 1 << 20;
// A stream's room at its start when both sides grow windows: what a relayed connection held before
// streams, so that a crowd of users who never read pins little; a stream that moves bytes grows
// its room towards kStreamWindow while its session's budget has room.
inline constexpr std::size_t kStreamStartWindow = 64 * 1024;
// Feature words of the login exchange: the client names them after its id, the server in the
// reason of a successful LoginResult; each is used only when both did. Growing windows only with
// streams.
inline constexpr std::string_view kStreamsFeature = "streams";
inline constexpr std::string_view kGrowingWindowsFeature = "windows";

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
  explicit SendWindow(std::size_t start = kStreamWindow) : room_(start) {}
  std::size_t room() const { return room_; }
  void take(std::size_t n) { room_ -= n; }
  // False when the peer gives more room than a window holds: a broken peer.
  bool grant(std::uint32_t increment);

 private:
  std::size_t room_;
};

// The room that the streams of one session may give their peers, in bytes, over all its carriers
// (any thread): what the peer may make this side buffer, so what users or services that never
// read can pin. A count of bytes that guards no other data, so relaxed order throughout.
class StreamBudget {
 public:
  explicit StreamBudget(std::size_t bytes) : limit_(bytes) {}
  // False, and nothing taken, when the room in use would pass `ceiling` (at most the budget).
  bool take(std::size_t n, std::size_t ceiling);
  bool take(std::size_t n) { return take(n, limit_); }
  void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// The reader's side of one stream: what arrived and what went on to the socket. Without a budget
// the window keeps its size; with one, the window's room is held in the budget (its start taken by
// the caller before, all of it given back when the window goes), grows by doubling while the
// budget is less than half used, and shrinks back towards its start, by holding back room it
// would give, while more than three quarters are: grown windows leave at least half the budget
// to the start room of streams, and stand aside for new ones. A reader whose socket takes bytes
// only into the kernel's buffers looks like a fast one, so it is the budget, not the window, that
// bounds what readers that stopped can pin.
class ReceiveWindow {
 public:
  explicit ReceiveWindow(std::size_t start = kStreamWindow, std::shared_ptr<StreamBudget> budget = nullptr)
      : start_(start), size_(start), given_(start), budget_(std::move(budget)) {}
  ~ReceiveWindow();
  ReceiveWindow(const ReceiveWindow&) = delete;
  ReceiveWindow& operator=(const ReceiveWindow&) = delete;

  // False when more arrived than the room given: the peer broke the window.
  bool arrive(std::size_t n);
  // Bytes handed on; returns the room to give back now (0: not yet, to spare small frames).
  std::uint32_t consume(std::size_t n);
  std::size_t buffered() const { return buffered_; }
  std::size_t size() const { return size_; }  // the most the peer can make this side hold

 private:
  // How the window changes at a give-back of `owed_`, in bytes: up, down or 0.
  std::ptrdiff_t resize();

  const std::size_t start_;
  std::size_t size_;           // buffered + owed + given
  std::size_t buffered_ = 0;   // arrived, not yet handed on
  std::size_t owed_ = 0;       // handed on, not yet given back
  std::size_t given_;          // room the peer may still use
  std::shared_ptr<StreamBudget> budget_;
};

bool namesFeature(std::string_view words, std::string_view feature);
// The words a side names in the login exchange: "streams", with "windows" when it grows them too.
std::string streamFeatures(bool streams, bool growingWindows);

}  // namespace tavrin::forward::wire
