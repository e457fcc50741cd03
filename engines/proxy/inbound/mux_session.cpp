#include "engines/proxy/inbound/mux_session.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engines/common/buffer_pool.hpp"
#include "engines/proxy/bounds/metered.hpp"
#include "engines/proxy/inbound/inbounds.hpp"
#include "engines/proxy/protocol/mux.hpp"

namespace tavrin::proxy {
namespace {

using namespace asio::experimental::awaitable_operators;

// Frames the app leaves unread past this (resets of streams it keeps opening) end the connection.
constexpr std::size_t maxUnsentControl = 64 * 1024;
// Frames of several streams waiting together are sent in one TLS write up to this size.
constexpr std::size_t gatherLimit = BufferLease::bufferSize;

// Waits on `timer` until it is cancelled; the caller checks its condition again after.
Task<void> sleepUntilWoken(asio::steady_timer& timer) {
  timer.expires_at(asio::steady_timer::time_point::max());
  co_await timer.async_wait(useTask);
}

struct Stream {
  Stream(std::uint16_t streamId, const asio::any_io_executor& executor)
      : id(streamId), out(std::make_shared<Session>(tcp::socket(executor))), upWake(executor), downWake(executor) {}

  const std::uint16_t id;
  // The stream's upstream and its connect deadline; the session's client side stays unopened.
  const std::shared_ptr<Session> out;
  std::vector<std::uint8_t> toUpstream;  // from the app, not yet written up
  asio::steady_timer upWake;             // data, an end or a close for the writer up
  asio::steady_timer downWake;           // its frame towards the app has left
  bool appEnded = false;   // the app sent its end: the destination gets a half-close
  bool endSent = false;    // no more frames of this stream go to the app
  bool closed = false;     // its upstream is closed
  bool frameQueued = false;
};

class MuxConnection : public std::enable_shared_from_this<MuxConnection> {
 public:
  MuxConnection(std::shared_ptr<Session> session, const InboundPart& inbound,
                std::shared_ptr<const Admission> admission, const InboundUser& user, const Services& services)
      : session_(std::move(session)),
        inbound_(inbound),
        admission_(std::move(admission)),
        user_(user),
        services_(services),
        writerWake_(session_->executor()),
        readerWake_(session_->executor()),
        streamsDone_(session_->executor()) {}

  Task<void> run(std::vector<std::uint8_t> ahead) {
    session_->dropWhenIdle(services_.idleTimeout);
    co_await (readFrames(std::move(ahead)) && writeFrames());
    while (running_ > 0) co_await sleepUntilWoken(streamsDone_);
  }

 private:
  struct Outgoing {
    std::vector<std::uint8_t> owned;          // a frame of our own (an end)
    std::span<const std::uint8_t> borrowed;   // or a stream's frame in its buffer
    std::shared_ptr<Stream> waiting;          // the stream to wake once it has left
    std::span<const std::uint8_t> bytes() const { return waiting ? borrowed : std::span<const std::uint8_t>(owned); }
  };

  Task<void> readFrames(std::vector<std::uint8_t> ahead);
  Task<void> writeFrames();
  Task<void> serveStream(std::shared_ptr<Stream> stream, Destination destination);
  Task<bool> pumpUp(Stream& stream, engines::TrafficCell& traffic);
  Task<bool> pumpDown(const std::shared_ptr<Stream>& stream, UpstreamPrefix prefix, engines::TrafficCell& traffic);
  Task<bool> sendDown(const std::shared_ptr<Stream>& stream, std::span<const std::uint8_t> frame);

  // The stream the frame's data goes to, if any.
  std::shared_ptr<Stream> take(const MuxFrame& frame);
  std::shared_ptr<Stream> open(const MuxFrame& frame);
  Task<void> deliver(const std::shared_ptr<Stream>& stream, std::span<const std::uint8_t> data);
  // Sends its end (a reset when `error`) unless one went or the app reset it, and forgets it.
  void finish(Stream& stream, bool error);
  void close(Stream& stream);
  void queueEnd(std::uint16_t id, bool error);
  void wake(Stream& stream);
  void stopAll();

  std::shared_ptr<Session> session_;
  const InboundPart& inbound_;
  const std::shared_ptr<const Admission> admission_;  // holds user_
  const InboundUser& user_;
  const Services& services_;
  std::unordered_map<std::uint16_t, std::shared_ptr<Stream>> streams_;
  std::deque<Outgoing> queue_;
  std::size_t unsentControl_ = 0;
  asio::steady_timer writerWake_;
  asio::steady_timer readerWake_;  // a full stream's destination took bytes, or closed
  Stream* stalled_ = nullptr;      // the full stream the reader waits for
  asio::steady_timer streamsDone_;
  std::size_t running_ = 0;  // stream tasks not yet ended
  bool stopped_ = false;
};

Task<void> MuxConnection::readFrames(std::vector<std::uint8_t> ahead) {
  TlsStream& client = session_->client;
  BufferLease lease;
  lease.acquire();
  std::span<std::uint8_t> buffer = lease.span();
  std::copy(ahead.begin(), ahead.end(), buffer.begin());  // memcpy from an empty vector's null data is undefined
  std::size_t have = ahead.size();
  ahead = {};
  std::size_t remaining = 0;       // data of the current frame still to come
  std::shared_ptr<Stream> target;  // where it goes; none: it is dropped
  bool ready = true;
  bool wantWrite = false;
  while (!stopped_) {
    std::size_t pos = 0;
    while (pos < have) {
      if (remaining > 0) {
        std::size_t n = std::min(remaining, have - pos);
        co_await deliver(target, buffer.subspan(pos, n));
        if (stopped_) co_return;
        pos += n;
        remaining -= n;
        continue;
      }
      MuxFrame frame;
      Parse p = parseMuxFrameHeader(buffer.subspan(pos, have - pos), frame);
      if (p == Parse::invalid) {
        services_.log.debug(inbound_.path + ": user \"" + user_.name + "\": a malformed mux frame; connection closed");
        stopAll();
        co_return;
      }
      if (p == Parse::incomplete) break;
      pos += frame.headerLength;
      remaining = frame.dataLength;
      target = take(frame);
    }
    // A frame's header cut short moves to the front; it is shorter than the buffer.
    std::memmove(buffer.data(), buffer.data() + pos, have - pos);
    have -= pos;
    if (stopped_) break;
    if (!ready) {
      if (have == 0) lease.release();  // idle: the buffer goes back while we wait
      client.releaseIdleBuffers();
      if (auto [ec] = co_await client.wait(wantWrite); ec || stopped_) break;
      lease.acquire();
      buffer = lease.span();
    }
    IoResult r = client.tryRead(buffer.subspan(have));
    if (r.error == asio::error::would_block) {
      ready = false;
      wantWrite = r.wantWrite;
      continue;
    }
    if (r.error) break;  // the app's connection ended: so does every stream in it
    have += r.bytes;
    ready = client.hasBuffered() || have == buffer.size();
    wantWrite = false;
  }
  stopAll();
}

std::shared_ptr<Stream> MuxConnection::take(const MuxFrame& frame) {
  auto found = streams_.find(frame.id);
  std::shared_ptr<Stream> stream = found == streams_.end() ? nullptr : found->second;
  switch (frame.status) {
    case MuxStatus::open:
      return open(frame);
    case MuxStatus::keep:
      return stream;
    case MuxStatus::end:
      if (stream && frame.hasError()) {
        stream->endSent = true;  // the app reset it: nothing more goes back
        finish(*stream, true);
      } else if (stream) {
        stream->appEnded = true;
        wake(*stream);
      }
      return nullptr;
    case MuxStatus::keepAlive:
      return nullptr;
  }
  return nullptr;
}

std::shared_ptr<Stream> MuxConnection::open(const MuxFrame& frame) {
  if (auto old = streams_.find(frame.id); old != streams_.end()) {
    // The app reuses an id it has given up: the old stream goes without a word.
    old->second->endSent = true;
    finish(*old->second, true);
  }
  if (frame.network != muxNetworkTCP) {
    services_.refusals.report(services_.log, inbound_.path, user_.name, "a UDP stream inside a mux connection");
    queueEnd(frame.id, true);
    return nullptr;
  }
  if (streams_.size() >= muxMaxStreams) {
    services_.log.debug(inbound_.path + ": user \"" + user_.name + "\" holds " + std::to_string(muxMaxStreams) +
                        " streams in one connection; a new one is reset");
    queueEnd(frame.id, true);
    return nullptr;
  }
  auto stream = std::make_shared<Stream>(frame.id, session_->executor());
  stream->out->reactor = session_->reactor;
  streams_.emplace(frame.id, stream);
  ++running_;
  asio::co_spawn(session_->executor(), serveStream(stream, frame.destination), [](const std::exception_ptr&) {});
  return stream;
}

Task<void> MuxConnection::deliver(const std::shared_ptr<Stream>& stream, std::span<const std::uint8_t> data) {
  while (stream && !stream->closed && !stream->appEnded && stream->toUpstream.size() + data.size() > muxStreamBuffer) {
    // Woken early by each write the stream's destination takes; the full wait means it took none.
    stalled_ = stream.get();
    readerWake_.expires_after(muxStallLimit);
    auto [ec] = co_await readerWake_.async_wait(useTask);
    stalled_ = nullptr;
    if (!ec && !stream->closed) {
      services_.log.debug(inbound_.path + ": user \"" + user_.name + "\": a stream's destination takes nothing; stream reset");
      finish(*stream, true);
    }
  }
  if (!stream || stream->closed || stream->appEnded) co_return;
  stream->toUpstream.insert(stream->toUpstream.end(), data.begin(), data.end());
  wake(*stream);
}

Task<void> MuxConnection::serveStream(std::shared_ptr<Stream> stream, Destination destination) {
  auto self = shared_from_this();
  struct Ended {
    MuxConnection& connection;
    ~Ended() {
      --connection.running_;
      connection.streamsDone_.cancel();
    }
  } ended{*this};
  const std::string line = inbound_.path + ": user \"" + user_.name + "\" to " + describe(destination) + " (mux)";
  engines::TrafficCell& traffic = user_.trafficRow.cell(session_->reactor);
  const std::shared_ptr<const Admission> admission = services_.admission.load();
  // Held to the bounds the user had when the connection came in; the meter's quota is the latest.
  if (const Refusal refusal = refusalOf(user_, unixNow(admission->unixClock)); refusal != Refusal::none) {
    traffic.refused.add(1);
    services_.refusals.reportOutOfBounds(services_.log, inbound_.path, user_.name, describe(refusal));
    finish(*stream, true);
    co_return;
  }
  RouteDecision decision = admission->router.decide(user_.name, destination);
  if (decision.reject) {
    traffic.refused.add(1);
    services_.log.debug(line + " rejected by the rules");
    finish(*stream, true);
    co_return;
  }
  const Outbound& outbound = *services_.outbounds[decision.outbound];
  error_code ec = co_await outbound.open(*stream->out, destination);
  if (stream->closed) co_return;  // reset, or the connection ended, while it was opening
  if (ec) {
    services_.log.info(line + ": " + ec.message());
    finish(*stream, true);
    co_return;
  }
  services_.log.debug(line + " connected");
  const engines::OpenTraffic counted(traffic);
  bool downFinished = false;
  auto up = [&]() -> Task<void> {
    if (!co_await pumpUp(*stream, traffic)) close(*stream);
  };
  // The framing has no half-close towards the app: once the destination has finished, so has
  // the stream.
  auto down = [&]() -> Task<void> {
    downFinished = co_await pumpDown(stream, outbound.upstreamPrefix(), traffic);
    finish(*stream, !downFinished);
  };
  co_await (up() && down());
}

Task<bool> MuxConnection::pumpUp(Stream& stream, engines::TrafficCell& traffic) {
  std::vector<std::uint8_t> sending;
  for (;;) {
    while (stream.toUpstream.empty() && !stream.appEnded && !stream.closed) co_await sleepUntilWoken(stream.upWake);
    if (stream.closed) co_return true;
    TlsStream& upstream = *stream.out->upstream;
    if (stream.toUpstream.empty()) {
      co_await upstream.shutdownSend();
      co_return true;
    }
    sending.swap(stream.toUpstream);
    std::size_t allowed = sending.size();
    if (user_.meter != nullptr && user_.meter->bounded()) {
      allowed = co_await meteredBytes(*stream.out, *user_.meter, user_.meter->up, sending.size());
      if (allowed == 0) co_return false;
    }
    if (co_await upstream.writeAll(std::span<const std::uint8_t>(sending).first(allowed))) co_return false;
    traffic.up.add(allowed);
    if (allowed < sending.size()) co_return false;  // the rest is past the quota
    if (stalled_ == &stream) readerWake_.cancel();
    sending.clear();
    if (stream.toUpstream.empty()) {  // idle: neither buffer is held while we wait
      sending = {};
      stream.toUpstream = {};
    }
  }
}

Task<bool> MuxConnection::pumpDown(const std::shared_ptr<Stream>& stream, UpstreamPrefix prefix,
                                   engines::TrafficCell& traffic) {
  TlsStream& from = *stream->out->upstream;
  BufferLease lease;
  std::size_t have = 0;  // bytes of the upstream's prefix gathered so far
  bool ready = from.hasBuffered();
  bool wantWrite = false;
  for (;;) {
    if (!ready) {
      if (have == 0) lease.release();
      from.releaseIdleBuffers();
      if (auto [ec] = co_await from.wait(wantWrite); ec) co_return false;
    }
    if (stream->closed) co_return false;
    lease.acquire();
    // Read behind room for the frame's header, so that the frame leaves in one piece.
    std::span<std::uint8_t> room = lease.span().subspan(muxDataHeader);
    IoResult r = from.tryRead(room.subspan(have));
    if (r.error == asio::error::would_block) {
      ready = false;
      wantWrite = r.wantWrite;
      continue;
    }
    if (r.error == asio::error::eof) co_return have == 0;  // an end inside the prefix is a fault
    if (r.error) co_return false;
    std::span<const std::uint8_t> data = room.first(have + r.bytes);
    ready = from.hasBuffered() || data.size() == room.size();
    wantWrite = false;
    if (!stripPrefix(prefix, data, have)) co_return false;
    if (data.empty()) continue;
    std::size_t allowed = data.size();
    if (user_.meter != nullptr && user_.meter->bounded()) {
      allowed = co_await meteredBytes(*stream->out, *user_.meter, user_.meter->down, data.size());
      if (allowed == 0) co_return false;
    }
    const bool crossed = allowed < data.size();
    data = data.first(allowed);
    // What followed a header moves up against the frame's header.
    if (data.data() != room.data()) std::memmove(room.data(), data.data(), data.size());
    writeMuxDataHeader(lease.span().first<muxDataHeader>(), stream->id, data.size());
    if (!co_await sendDown(stream, lease.span().first(muxDataHeader + data.size()))) co_return false;
    traffic.down.add(data.size());
    if (crossed) co_return false;
  }
}

Task<bool> MuxConnection::sendDown(const std::shared_ptr<Stream>& stream, std::span<const std::uint8_t> frame) {
  if (stopped_ || stream->endSent) co_return false;
  stream->frameQueued = true;
  queue_.push_back(Outgoing{{}, frame, stream});
  writerWake_.cancel();
  // The frame lives in the stream's buffer: it waits until the writer is done with it.
  while (stream->frameQueued) co_await sleepUntilWoken(stream->downWake);
  co_return !stopped_;
}

Task<void> MuxConnection::writeFrames() {
  TlsStream& client = session_->client;
  std::vector<std::uint8_t> gathered;
  std::vector<Outgoing> sent;
  while (!stopped_) {
    if (queue_.empty()) {
      gathered = {};  // idle: the buffer goes back while we wait
      co_await sleepUntilWoken(writerWake_);
      continue;
    }
    std::span<const std::uint8_t> bytes;
    if (queue_.size() == 1 || queue_.front().bytes().size() >= gatherLimit) {
      sent.push_back(std::move(queue_.front()));
      queue_.pop_front();
      bytes = sent.back().bytes();
    } else {
      // Small frames of many streams share a TLS record; each stream may go on once copied.
      gathered.clear();
      while (!queue_.empty() && gathered.size() + queue_.front().bytes().size() <= gatherLimit) {
        Outgoing next = std::move(queue_.front());
        queue_.pop_front();
        std::span<const std::uint8_t> frame = next.bytes();
        gathered.insert(gathered.end(), frame.begin(), frame.end());
        unsentControl_ -= next.owned.size();
        if (next.waiting) {
          next.waiting->frameQueued = false;
          next.waiting->downWake.cancel();
        }
      }
      bytes = gathered;
    }
    error_code ec = co_await client.writeAll(bytes);
    for (Outgoing& done : sent) {
      unsentControl_ -= done.owned.size();
      if (done.waiting) {
        done.waiting->frameQueued = false;
        done.waiting->downWake.cancel();
      }
    }
    sent.clear();
    if (ec) stopAll();
  }
  for (Outgoing& left : queue_) {
    if (left.waiting) {
      left.waiting->frameQueued = false;
      left.waiting->downWake.cancel();
    }
  }
  queue_.clear();
}

void MuxConnection::finish(Stream& stream, bool error) {
  if (!stream.endSent && !stopped_) queueEnd(stream.id, error);
  stream.endSent = true;
  close(stream);
  if (auto found = streams_.find(stream.id); found != streams_.end() && found->second.get() == &stream) {
    streams_.erase(found);
  }
}

void MuxConnection::close(Stream& stream) {
  stream.closed = true;
  if (stalled_ == &stream) readerWake_.cancel();
  stream.out->stop();
  wake(stream);
  stream.downWake.cancel();
}

void MuxConnection::queueEnd(std::uint16_t id, bool error) {
  Outgoing end;
  appendMuxEnd(end.owned, id, error);
  unsentControl_ += end.owned.size();
  queue_.push_back(std::move(end));
  writerWake_.cancel();
  if (unsentControl_ > maxUnsentControl) stopAll();
}

void MuxConnection::wake(Stream& stream) { stream.upWake.cancel(); }

void MuxConnection::stopAll() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& [id, stream] : streams_) close(*stream);
  streams_.clear();
  writerWake_.cancel();
  session_->stop();
}

}  // namespace

Task<void> serveMux(std::shared_ptr<Session> session, const InboundPart& inbound,
                    std::shared_ptr<const Admission> admission, const InboundUser& user, const Services& services,
                    std::vector<std::uint8_t> ahead) {
  const Grant grant{admission->generation, inbound.index, user, {}, 0, true};
  const std::optional<OpenConnections::Place> place = services.open.enterChecked(session, grant, services.admission);
  if (!place) co_return;
  auto connection = std::make_shared<MuxConnection>(std::move(session), inbound, std::move(admission), user, services);
  co_await connection->run(std::move(ahead));
}

}  // namespace tavrin::proxy
