// A carrier: one long-lived work connection that carries many user connections as streams. The
// server opens a stream for each user; the client joins it to a connection to the local service.
// Each stream moves its bytes in Data frames within a window (the reader's buffer for that
// stream), so a slow reader holds back only its own stream and never grows memory past the
// window; an End is a half-close, a Reset ends the stream both ways at once. The frames of every
// stream take turns on the connection, one frame each, so a bulk stream holds back a quiet one by
// no more than its window's bytes in flight.
//
// Everything runs on the connection's reactor; only streams() may be read from elsewhere. When the
// connection is lost, every stream's socket is reset at once: its user sees a cut, not an end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engines/common/buffer_pool.hpp"
#include "engines/common/task_group.hpp"
#include "engines/common/tls_stream.hpp"
#include "engines/common/traffic.hpp"
#include "engines/forward/detail/asio.hpp"
#include "engines/forward/wire/streams.hpp"

namespace tavrin::forward::detail {

class Carrier : public std::enable_shared_from_this<Carrier> {
 public:
  // What a stream keeps for its life: its places in the counts of open connections.
  using Hold = std::shared_ptr<void>;
  // The client's answer to a stream the server opened: dial, then attach() or refuse().
  using OpenHandler = std::function<void(const std::shared_ptr<Carrier>&, std::uint32_t id, const std::string& proxyName)>;

  struct Limits {
    std::chrono::steady_clock::duration idle;  // a stream that moves no byte this long is reset
    std::size_t streams;                       // open streams at most; more are refused
    std::uint32_t lastId = UINT32_MAX;         // server: the last stream id it may give
    // Both sides grow windows: each stream starts with a smaller room, which it holds, and any it
    // grows, in the session's budget; a stream the budget cannot hold is refused. Without it, each
    // stream has a window of its own and only `streams` bounds them.
    std::shared_ptr<wire::StreamBudget> budget = nullptr;
  };

  Carrier(std::shared_ptr<TlsStream> tunnel, TaskGroup& tasks, Limits limits, OpenHandler onOpen = {});
  ~Carrier();
  Carrier(const Carrier&) = delete;
  Carrier& operator=(const Carrier&) = delete;

  asio::any_io_executor executor() { return tunnel_->executor(); }
  // Reads and writes frames until the connection is lost or closed; says why it ended.
  Task<std::string> run();

  // Server side: a new stream for a user connection on this reactor. False, and the socket is
  // closed, when the carrier is closed, full (by count or budget) or out of ids. Its bytes count
  // in `traffic` when given, as a client's do ("up" towards the socket).
  bool open(const std::string& proxyName, tcp::socket user, Hold hold, engines::TrafficCell* traffic = nullptr);
  // Server side, any thread: so few ids are left that the opens already on their way could use
  // them all. A spent carrier should get no new user; it takes those on their way and closes
  // once its last stream has ended, before an id could wrap.
  bool spent() const { return spent_.load(std::memory_order_acquire); }
  // Client side: the local connection of a stream the server opened, or its refusal. The bytes
  // each way count in `traffic`, the cell of this carrier's reactor ("up" towards the local side).
  void attach(std::uint32_t id, tcp::socket local, Hold hold, engines::TrafficCell& traffic);
  void refuse(std::uint32_t id);
  // Server side: resets the stream that holds `hold`, telling the peer (a user connection its
  // engine no longer allows).
  void cut(const Hold& hold);
  // Cuts every stream; the peer sees the connection end.
  void close();

  // Any thread.
  std::size_t streams() const { return count_.load(std::memory_order_relaxed); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // After run(): it ended because the peer broke the protocol (worth a warning, not a note).
  bool brokeProtocol() const { return brokeProtocol_; }

 private:
  struct Stream;
  using StreamPtr = std::shared_ptr<Stream>;

  Task<void> readFrames();
  Task<bool> readData(const wire::StreamHeader& header);
  bool handleControl(const wire::StreamHeader& header, std::span<const std::uint8_t> body);
  Task<void> writeFrames();
  // False, and the carrier is lost, when the queue is full: the peer does not read.
  bool enqueueControl(const wire::StreamControl& frame);
  void queueControl(const wire::StreamControl& frame);  // and wakes the writer

  void startPump(const StreamPtr& s);
  Task<void> pump(StreamPtr s);
  Task<void> bothWays(StreamPtr s);
  Task<void> upload(StreamPtr s);
  Task<void> download(StreamPtr s);
  Task<void> watchIdle(StreamPtr s);
  // Hands the stream's buffered bytes to its socket without waiting; would_block when it is full.
  error_code deliver(Stream& s);
  void resetStream(const StreamPtr& s, bool tellPeer);
  void forget(const StreamPtr& s);
  StreamPtr find(std::uint32_t id);
  // A stream of this carrier with its room taken from the budget; null when the carrier is full.
  StreamPtr add(std::uint32_t id);
  void lose(const std::string& why);
  void broken(const std::string& what);  // lose() for a protocol error

  std::shared_ptr<TlsStream> tunnel_;
  TaskGroup& tasks_;
  Limits limits_;
  OpenHandler onOpen_;
  std::unordered_map<std::uint32_t, StreamPtr> streams_;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> spent_{false};
  bool brokeProtocol_ = false;
  std::string why_;
  std::uint32_t nextId_ = 1;      // server: the next stream it opens
  std::uint32_t lastOpened_ = 0;  // client: ids only grow
  std::vector<std::uint8_t> control_;        // whole control frames, written first, in order
  std::deque<StreamPtr> ready_;              // one Data frame per stream at most, in turn
  asio::steady_timer writerWake_;
  BufferLease discard_;  // bodies for streams already gone
};

}  // namespace tavrin::forward::detail
