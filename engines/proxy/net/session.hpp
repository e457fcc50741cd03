// One accepted connection and everything it opens on its way out. All of it lives on one strand;
// stop() (posted there by the engine's close) ends every wait at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "engines/proxy/net/asio.hpp"
#include "engines/common/pending_limit.hpp"
#include "engines/common/tls_stream.hpp"

namespace tavrin::proxy {

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket client);

  asio::any_io_executor executor() { return client.socket().get_executor(); }
  bool stopped() const { return stopped_; }
  void stop();

  // When the time runs out: the whole connection is dropped (handshakes), or only the upstream's
  // pending wait ends (connection attempts). disarm() cancels either.
  void dropAfter(std::chrono::milliseconds limit);
  void limitUpstream(std::chrono::milliseconds limit);
  // While relaying: the whole connection is dropped once neither side has moved a byte for
  // `limit`. The timer wakes when the limit would run out and only then looks at the sides'
  // last moves, so the data path pays one clock read per read or write and nothing else.
  void dropWhenIdle(std::chrono::milliseconds limit);
  void disarm();

  TlsStream client;
  // The connection's place among its inbound's handshakes, given up once its request is read.
  engines::PendingLimit::Place opening;
  std::optional<TlsStream> upstream;
  tcp::resolver resolver;
  std::size_t reactor = 0;  // the engine's reactor the connection lives on; past the last: none

 private:
  std::chrono::steady_clock::time_point lastMoved() const;

  asio::steady_timer deadline_;
  bool stopped_ = false;
};

}  // namespace tavrin::proxy
