#include "engines/forward/detail/carrier.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

#include "engines/forward/wire/messages.hpp"

namespace tavrin::forward::detail {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = BufferLease::bufferSize;
constexpr std::size_t kMaxFrameData = std::min(wire::kMaxStreamData, kChunk - wire::kStreamHeaderSize);
constexpr std::size_t kBatchedFrame = 4096;  // Data frames up to this size are copied into a batch
// The reader gives the reactor back after this many frames or bytes, though more are there: a peer
// that sends without pause must not hold the other connections of the reactor, nor this carrier's
// own writer. A turn of 256 KiB is a few milliseconds of decryption; 64 frames bound a run of
// small ones.
constexpr std::size_t kFramesPerTurn = 64;
constexpr std::size_t kBytesPerTurn = 256 * 1024;
// Control frames queued and not yet written, in bytes. A peer that reads keeps this near empty
// (the writer takes the whole queue each turn); what a well-behaved peer can cause is a few frames
// per stream (an Open of at most 521 bytes, a Window, an End, a Reset), well under this for every
// stream a carrier holds. A peer that sends frames which need an answer and never reads the
// answers is dropped when it reaches the bound.
constexpr std::size_t kMaxQueuedControl = 1 << 20;

}  // namespace

struct Carrier::Stream {
  Stream(std::uint32_t i, const asio::any_io_executor& ex, std::size_t room, std::shared_ptr<wire::StreamBudget> budget)
      : id(i), socket(ex), receive(room, std::move(budget)), inWake(ex), send(room), outWake(ex), idle(ex) {}
  struct Chunk {
    BufferLease lease;
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  std::uint32_t id;
  tcp::socket socket;
  Hold hold;
  engines::TrafficCell* traffic = nullptr;  // where its bytes count, if anywhere
  bool pumping = false;  // attached: its tasks run
  bool reset = false;
  // Toward the socket: what arrived and waits for it, read straight into these buffers.
  std::deque<Chunk> inbound;
  wire::ReceiveWindow receive;
  bool filling = false;  // a frame is being read into the last chunk
  bool peerEnded = false;
  bool writeBlocked = false;  // the socket is full: download waits for room
  asio::steady_timer inWake;
  // From the socket: one frame at a time, header room first.
  wire::SendWindow send;
  BufferLease out;
  std::size_t outSize = 0;
  bool outQueued = false;
  asio::steady_timer outWake;
  asio::steady_timer idle;
  Clock::time_point lastByte = Clock::now();
  bool finished = false;
};

Carrier::Carrier(std::shared_ptr<TlsStream> tunnel, TaskGroup& tasks, Limits limits, OpenHandler onOpen)
    : tunnel_(std::move(tunnel)), tasks_(tasks), limits_(limits), onOpen_(std::move(onOpen)), writerWake_(tunnel_->executor()) {}

Carrier::~Carrier() = default;

namespace {
// Waits on `timer` until it is cancelled; the caller checks its condition again after.
Task<void> waitForWake(asio::steady_timer& timer) {
  timer.expires_at(asio::steady_timer::time_point::max());
  co_await timer.async_wait(use);
}
}  // namespace

Task<std::string> Carrier::run() {
  auto self = shared_from_this();
  std::exception_ptr stopped;
  try {
    using namespace asio::experimental::awaitable_operators;
    co_await (readFrames() && writeFrames());
  } catch (...) {
    stopped = std::current_exception();
  }
  lose("closed");
  if (stopped) std::rethrow_exception(stopped);
  co_return why_;
}

Task<void> Carrier::readFrames() {
  std::array<std::uint8_t, wire::kStreamHeaderSize> head{};
  std::array<std::uint8_t, 2 + wire::kMaxText> body{};
  std::size_t frames = 0;
  std::size_t bytes = 0;
  while (!closed()) {
    if (frames >= kFramesPerTurn || bytes >= kBytesPerTurn) {
      co_await asio::post(executor(), use);
      frames = 0;
      bytes = 0;
      continue;
    }
    if (auto ec = co_await tunnel_->readExactly(head)) {
      lose(endedByPeer(ec) ? "closed by peer" : ec.message());
      break;
    }
    auto header = wire::decodeStreamHeader(head);
    if (!header) {
      broken(header.error().text());
      break;
    }
    ++frames;
    bytes += wire::kStreamHeaderSize + header->length;
    if (header->type == wire::StreamType::data) {
      if (!co_await readData(*header)) break;
      continue;
    }
    auto bytes = std::span<std::uint8_t>(body.data(), header->length);
    if (!bytes.empty()) {
      if (auto ec = co_await tunnel_->readExactly(bytes)) {
        lose(ec.message());
        break;
      }
    }
    if (!handleControl(*header, bytes)) break;
  }
}

Task<bool> Carrier::readData(const wire::StreamHeader& header) {
  StreamPtr s = find(header.id);
  if (!s || s->reset || s->peerEnded) {
    // A stream that ended here while the peer still sent: its bytes go nowhere.
    discard_.acquire();
    auto ec = co_await tunnel_->readExactly(discard_.span().first(header.length));
    discard_.release();
    if (ec) lose(ec.message());
    co_return !ec;
  }
  if (!s->receive.arrive(header.length)) {
    broken("stream " + std::to_string(header.id) + " sent past its window");
    co_return false;
  }
  std::size_t left = header.length;
  s->filling = true;
  while (left > 0) {
    if (s->inbound.empty() || s->inbound.back().end == kChunk) {
      s->inbound.emplace_back();
      s->inbound.back().lease.acquire();
    }
    auto& chunk = s->inbound.back();
    const std::size_t n = std::min(left, kChunk - chunk.end);
    if (auto ec = co_await tunnel_->readExactly(chunk.lease.span().subspan(chunk.end, n))) {
      s->filling = false;
      lose(ec.message());
      co_return false;
    }
    chunk.end += n;
    left -= n;
  }
  s->filling = false;
  s->lastByte = Clock::now();
  if (s->pumping && !s->writeBlocked && !s->reset) {
    if (deliver(*s)) s->inWake.cancel();  // full or failed: the download task takes it on
  }
  co_return true;
}

bool Carrier::handleControl(const wire::StreamHeader& header, std::span<const std::uint8_t> body) {
  switch (header.type) {
    case wire::StreamType::open: {
      auto name = wire::decodeOpenBody(body);
      if (!onOpen_ || !name || header.id <= lastOpened_) {
        broken("unexpected stream open");
        return false;
      }
      lastOpened_ = header.id;
      if (!add(header.id)) {
        queueControl(wire::encodeReset(header.id));
        return true;
      }
      onOpen_(shared_from_this(), header.id, *name);
      return true;
    }
    case wire::StreamType::end:
      if (auto s = find(header.id)) {
        s->peerEnded = true;
        s->inWake.cancel();
      }
      return true;
    case wire::StreamType::reset:
      if (auto s = find(header.id)) resetStream(s, false);
      return true;
    case wire::StreamType::window: {
      auto increment = wire::decodeWindowBody(body);
      auto s = find(header.id);
      if (!increment || (s && !s->send.grant(*increment))) {
        broken("bad window");
        return false;
      }
      if (s) s->outWake.cancel();
      return true;
    }
    case wire::StreamType::data: break;
  }
  return false;
}

bool Carrier::enqueueControl(const wire::StreamControl& frame) {
  if (closed()) return false;
  if (control_.size() + frame.size > kMaxQueuedControl) {
    broken("the peer does not read the frames it asks for");
    return false;
  }
  control_.insert(control_.end(), frame.span().begin(), frame.span().end());
  return true;
}

void Carrier::queueControl(const wire::StreamControl& frame) {
  if (enqueueControl(frame)) writerWake_.cancel();
}

// Control frames and small Data frames waiting together leave in one write (one send, and TLS
// records of a useful size); a large Data frame is written from its stream's buffer as it is.
// What a bulk stream can queue ahead of a quiet one is bounded by its window, not by the socket.
Task<void> Carrier::writeFrames() {
  std::vector<std::uint8_t> batch;
  std::vector<StreamPtr> batched;
  auto written = [](const StreamPtr& s) {
    s->outQueued = false;
    s->outWake.cancel();
  };
  auto send = [this](std::span<const std::uint8_t> bytes) -> Task<bool> {
    if (auto ec = co_await tunnel_->writeAll(bytes)) {
      lose(ec.message());
      co_return false;
    }
    co_return true;
  };
  while (!closed()) {
    if (control_.empty() && ready_.empty()) {
      co_await waitForWake(writerWake_);
      continue;
    }
    batch.clear();
    batch.swap(control_);
    StreamPtr large;
    while (!ready_.empty() && !large) {
      StreamPtr s = std::move(ready_.front());
      ready_.pop_front();
      if (s->reset) {
        written(s);
      } else if (s->outSize > kBatchedFrame) {
        large = std::move(s);
      } else {
        batch.insert(batch.end(), s->out.span().begin(), s->out.span().begin() + static_cast<long>(s->outSize));
        batched.push_back(std::move(s));
      }
    }
    if (!batch.empty() && !co_await send(batch)) break;
    for (const auto& s : batched) written(s);
    batched.clear();
    if (large) {
      if (!co_await send(large->out.span().first(large->outSize))) break;
      written(large);
    }
  }
}

bool Carrier::open(const std::string& proxyName, tcp::socket user, Hold hold, engines::TrafficCell* traffic) {
  if (closed() || nextId_ == 0 || nextId_ > limits_.lastId) return false;
  StreamPtr s = add(nextId_);
  if (!s) return false;
  const std::uint32_t id = nextId_++;
  // Each open on its way was counted against the stream cap first, so no more than `streams` of
  // them can come once this is said.
  const bool out = nextId_ == 0 || nextId_ > limits_.lastId;
  if (out || limits_.lastId - nextId_ + 1 <= limits_.streams) spent_.store(true, std::memory_order_release);
  s->socket = std::move(user);
  s->hold = std::move(hold);
  s->traffic = traffic;
  // The writer is woken only after the pump's start is posted: when the user's first bytes are
  // already there, they leave in the same write as the Open (one send and one record, not two).
  if (!enqueueControl(wire::encodeOpen(id, proxyName))) return false;  // lost, and the stream with it
  startPump(s);
  writerWake_.cancel();
  return true;
}

void Carrier::attach(std::uint32_t id, tcp::socket local, Hold hold, engines::TrafficCell& traffic) {
  StreamPtr s = find(id);
  if (!s || s->reset || s->pumping) return;  // reset meanwhile: the local connection just closes
  s->socket = std::move(local);
  s->hold = std::move(hold);
  s->traffic = &traffic;
  startPump(s);
  // What came while the service was dialled goes at once, not after the pump's first turn.
  if (!s->reset && deliver(*s)) s->inWake.cancel();
}

void Carrier::refuse(std::uint32_t id) {
  if (auto s = find(id)) resetStream(s, true);
}

void Carrier::cut(const Hold& hold) {
  auto it = std::ranges::find_if(streams_, [&](const auto& entry) { return entry.second->hold == hold; });
  if (it != streams_.end()) resetStream(StreamPtr(it->second), true);
}

void Carrier::close() { lose("closed"); }

void Carrier::startPump(const StreamPtr& s) {
  error_code ignored;
  s->socket.non_blocking(true, ignored);
  s->pumping = true;
  if (!tasks_.spawn(executor(), pump(s))) resetStream(s, true);
}

Task<void> Carrier::pump(StreamPtr s) {
  auto self = shared_from_this();
  using namespace asio::experimental::awaitable_operators;
  std::exception_ptr stopped;
  try {
    co_await (bothWays(s) && watchIdle(s));
  } catch (...) {
    stopped = std::current_exception();
  }
  forget(s);
  if (stopped) std::rethrow_exception(stopped);
}

Task<void> Carrier::bothWays(StreamPtr s) {
  using namespace asio::experimental::awaitable_operators;
  co_await (upload(s) && download(s));
  s->finished = true;
  s->idle.cancel();
}

Task<void> Carrier::watchIdle(StreamPtr s) {
  while (!s->finished && !s->reset) {
    const auto due = s->lastByte + limits_.idle;
    if (Clock::now() >= due) {
      resetStream(s, true);
      co_return;
    }
    s->idle.expires_at(due);
    co_await s->idle.async_wait(use);
  }
}

Task<void> Carrier::upload(StreamPtr s) {
  // The last read filled its room, so more is likely waiting; at first, a user's request may
  // already be there.
  bool ready = true;
  for (;;) {
    if (s->reset || closed()) co_return;
    if (s->send.room() == 0) {
      s->out.release();
      co_await waitForWake(s->outWake);
      continue;
    }
    if (!ready) {
      s->out.release();
      auto [ec] = co_await s->socket.async_wait(tcp::socket::wait_read, use);
      if (s->reset) co_return;
      if (ec) {
        resetStream(s, true);
        co_return;
      }
    }
    s->out.acquire();
    const std::size_t want = std::min(s->send.room(), kMaxFrameData);
    error_code ec;
    const std::size_t n = s->socket.read_some(asio::buffer(s->out.span().data() + wire::kStreamHeaderSize, want), ec);
    if (ec == asio::error::would_block) {
      ready = false;
      continue;
    }
    if (ec == asio::error::eof) {
      s->out.release();
      queueControl(wire::encodeEnd(s->id));
      co_return;
    }
    if (ec) {
      resetStream(s, true);
      co_return;
    }
    s->lastByte = Clock::now();
    if (s->traffic != nullptr) s->traffic->down.add(n);
    ready = n == want;
    s->send.take(n);
    wire::putStreamHeader(s->out.span().data(), wire::StreamType::data, s->id, n);
    s->outSize = wire::kStreamHeaderSize + n;
    s->outQueued = true;
    ready_.push_back(s);
    writerWake_.cancel();
    while (s->outQueued && !s->reset && !closed()) co_await waitForWake(s->outWake);
    s->lastByte = Clock::now();  // a slow reader at the far end is still a reader
  }
}

error_code Carrier::deliver(Stream& s) {
  while (!s.inbound.empty()) {
    std::array<asio::const_buffer, 4> parts{};  // the unused ones stay empty
    std::size_t count = 0;
    for (auto it = s.inbound.begin(); it != s.inbound.end() && count < parts.size(); ++it) {
      if (it->end > it->begin) parts[count++] = asio::buffer(it->lease.span().data() + it->begin, it->end - it->begin);
    }
    if (count == 0) break;
    error_code ec;
    std::size_t n = s.socket.write_some(parts, ec);
    if (ec) return ec;
    s.lastByte = Clock::now();
    if (s.traffic != nullptr) s.traffic->up.add(n);
    if (const std::uint32_t back = s.receive.consume(n)) queueControl(wire::encodeWindow(s.id, back));
    while (n > 0) {
      auto& front = s.inbound.front();
      const std::size_t used = std::min(n, front.end - front.begin);
      front.begin += used;
      n -= used;
      if (front.begin == front.end && !(s.filling && s.inbound.size() == 1)) s.inbound.pop_front();
    }
  }
  // An emptied buffer that is not being filled goes back: an idle stream holds none.
  while (!s.inbound.empty() && s.inbound.front().begin == s.inbound.front().end && !(s.filling && s.inbound.size() == 1)) {
    s.inbound.pop_front();
  }
  return {};
}

Task<void> Carrier::download(StreamPtr s) {
  for (;;) {
    if (s->reset) co_return;
    if (auto ec = deliver(*s)) {
      if (ec != asio::error::would_block) {
        resetStream(s, true);
        co_return;
      }
      s->writeBlocked = true;
      auto [wec] = co_await s->socket.async_wait(tcp::socket::wait_write, use);
      s->writeBlocked = false;
      if (s->reset) co_return;
      if (wec) {
        resetStream(s, true);
        co_return;
      }
      continue;
    }
    if (s->peerEnded && s->inbound.empty()) {
      error_code ignored;
      s->socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    co_await waitForWake(s->inWake);
  }
}

void Carrier::resetStream(const StreamPtr& s, bool tellPeer) {
  if (s->reset) return;
  s->reset = true;
  cutSocket(s->socket);  // ends the waits on it, and its peer sees a cut, not an end
  s->inWake.cancel();
  s->outWake.cancel();
  s->idle.cancel();
  if (tellPeer) queueControl(wire::encodeReset(s->id));
  if (!s->pumping) forget(s);
}

void Carrier::forget(const StreamPtr& s) {
  closeSocket(s->socket);
  if (streams_.erase(s->id) > 0) --count_;
  s->hold.reset();
  if (spent() && streams_.empty()) lose("its stream ids are spent");
}

Carrier::StreamPtr Carrier::add(std::uint32_t id) {
  if (streams_.size() >= limits_.streams) return nullptr;
  const std::size_t room = limits_.budget ? wire::kStreamStartWindow : wire::kStreamWindow;
  if (limits_.budget && !limits_.budget->take(room)) return nullptr;
  auto s = std::make_shared<Stream>(id, executor(), room, limits_.budget);
  streams_[id] = s;
  ++count_;
  return s;
}

Carrier::StreamPtr Carrier::find(std::uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Carrier::broken(const std::string& what) {
  if (!closed()) brokeProtocol_ = true;
  lose("protocol error: " + what);
}

void Carrier::lose(const std::string& why) {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  why_ = why;
  closeSocket(tunnel_->socket());
  writerWake_.cancel();
  control_.clear();
  // Every stream ends at once: its user sees a closed connection, not a silent one.
  std::vector<StreamPtr> all;
  for (auto& [id, s] : streams_) all.push_back(s);
  for (auto& s : all) resetStream(s, false);
  for (auto& s : ready_) s->outWake.cancel();
  ready_.clear();
}

}  // namespace tavrin::forward::detail
