#include "engines/forward/wire/streams.hpp"

#include <algorithm>

#include "engines/forward/wire/messages.hpp"

namespace tavrin::forward::wire {

namespace {

std::uint32_t readU32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) << 24 | static_cast<std::uint32_t>(in[1]) << 16 |
         static_cast<std::uint32_t>(in[2]) << 8 | in[3];
}

void putU32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

StreamControl bare(StreamType type, std::uint32_t id) {
  StreamControl c;
  putStreamHeader(c.bytes.data(), type, id, 0);
  c.size = kStreamHeaderSize;
  return c;
}

}  // namespace

Result<StreamHeader> decodeStreamHeader(std::span<const std::uint8_t, kStreamHeaderSize> bytes) {
  const std::uint8_t t = bytes[0];
  if (t < static_cast<std::uint8_t>(StreamType::open) || t > static_cast<std::uint8_t>(StreamType::window)) {
    return failPlain("unknown stream frame type " + std::to_string(t));
  }
  StreamHeader h{static_cast<StreamType>(t), readU32(bytes.data() + 1),
                 static_cast<std::size_t>(bytes[5] << 8 | bytes[6])};
  if (h.id == 0) return failPlain("stream frame for stream 0");
  bool fits = false;
  switch (h.type) {
    case StreamType::open: fits = h.length >= 2 && h.length <= 2 + kMaxText; break;
    case StreamType::data: fits = h.length >= 1; break;
    case StreamType::end:
    case StreamType::reset: fits = h.length == 0; break;
    case StreamType::window: fits = h.length == 4; break;
  }
  if (!fits) return failPlain("stream frame of type " + std::to_string(t) + " with a body of " + std::to_string(h.length) + " bytes");
  return h;
}

void putStreamHeader(std::uint8_t* out, StreamType type, std::uint32_t id, std::size_t length) {
  out[0] = static_cast<std::uint8_t>(type);
  putU32(out + 1, id);
  out[5] = static_cast<std::uint8_t>(length >> 8);
  out[6] = static_cast<std::uint8_t>(length);
}

StreamControl encodeOpen(std::uint32_t id, const std::string& proxyName) {
  StreamControl c;
  const std::size_t n = std::min(proxyName.size(), kMaxText);
  putStreamHeader(c.bytes.data(), StreamType::open, id, 2 + n);
  c.bytes[kStreamHeaderSize] = static_cast<std::uint8_t>(n >> 8);
  c.bytes[kStreamHeaderSize + 1] = static_cast<std::uint8_t>(n);
  std::copy_n(proxyName.begin(), n, c.bytes.begin() + kStreamHeaderSize + 2);
  c.size = kStreamHeaderSize + 2 + n;
  return c;
}

StreamControl encodeEnd(std::uint32_t id) { return bare(StreamType::end, id); }
StreamControl encodeReset(std::uint32_t id) { return bare(StreamType::reset, id); }

StreamControl encodeWindow(std::uint32_t id, std::uint32_t increment) {
  StreamControl c;
  putStreamHeader(c.bytes.data(), StreamType::window, id, 4);
  putU32(c.bytes.data() + kStreamHeaderSize, increment);
  c.size = kStreamHeaderSize + 4;
  return c;
}

Result<std::string> decodeOpenBody(std::span<const std::uint8_t> body) {
  if (body.size() < 2) return failPlain("malformed stream open");
  const std::size_t n = static_cast<std::size_t>(body[0] << 8 | body[1]);
  if (n != body.size() - 2 || n > kMaxText) return failPlain("malformed stream open");
  std::string name(body.begin() + 2, body.end());
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7e; })) {
    return failPlain("malformed stream open");
  }
  return name;
}

Result<std::uint32_t> decodeWindowBody(std::span<const std::uint8_t> body) {
  if (body.size() != 4) return failPlain("malformed window frame");
  const std::uint32_t increment = readU32(body.data());
  if (increment == 0) return failPlain("window frame of no room");
  return increment;
}

bool SendWindow::grant(std::uint32_t increment) {
  if (increment > kStreamWindow - room_) return false;
  room_ += increment;
  return true;
}

bool ReceiveWindow::arrive(std::size_t n) {
  if (n > given_) return false;
  given_ -= n;
  buffered_ += n;
  return true;
}

bool StreamBudget::take(std::size_t n, std::size_t ceiling) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used + n > std::min(ceiling, limit_)) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

ReceiveWindow::~ReceiveWindow() {
  if (budget_) budget_->give(size_);
}

std::ptrdiff_t ReceiveWindow::resize() {
  if (!budget_) return 0;
  const std::size_t limit = budget_->limit();
  if (size_ < kStreamWindow) {
    const std::size_t more = std::min(size_, kStreamWindow - size_);
    if (budget_->take(more, limit / 2)) return static_cast<std::ptrdiff_t>(more);
  }
  if (size_ > start_ && budget_->used() > limit / 4 * 3) {
    const std::size_t less = std::min({owed_, size_ - start_, size_ / 2});
    budget_->give(less);
    return -static_cast<std::ptrdiff_t>(less);
  }
  return 0;
}

std::uint32_t ReceiveWindow::consume(std::size_t n) {
  buffered_ -= n;
  owed_ += n;
  // Room is given back once a quarter of the window has been handed on: often enough that the
  // sender never waits on a busy stream, seldom enough that a bulk stream sends few Windows.
  if (owed_ < size_ / 4) return 0;
  const std::ptrdiff_t change = resize();
  size_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(size_) + change);
  const auto back = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(owed_) + change);
  given_ += back;
  owed_ = 0;
  return static_cast<std::uint32_t>(back);
}

bool namesFeature(std::string_view words, std::string_view feature) {
  while (!words.empty()) {
    const std::size_t space = words.find(' ');
    if (words.substr(0, space) == feature) return true;
    if (space == std::string_view::npos) break;
    words.remove_prefix(space + 1);
  }
  return false;
}

std::string streamFeatures(bool streams, bool growingWindows) {
  if (!streams) return "";
  std::string words(kStreamsFeature);
  // Appended piece by piece: mingw's GCC 12 at -O3 warns falsely about " " + std::string.
  if (growingWindows) words.append(" ").append(kGrowingWindowsFeature);
  return words;
}

}  // namespace tavrin::forward::wire
