// Connections to one upstream server made ahead of demand, one per reactor: connected and
// through the TLS handshake, waiting for the request that a new session sends at once. A session
// that finds one skips the connection and the handshake on its way, which are most of what a new
// connection costs before its first byte; each session that opens towards the server has the
// next one made on its reactor, so only a reactor that is in use keeps one.
//
// A spare is used within `lifetime` of its handshake, well inside the time a server gives a new
// connection to send its request, and only if the server has not closed it meanwhile. Nothing
// waits on a spare while it is kept, so it keeps no reactor running.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engines/common/tls_stream.hpp"
#include "engines/proxy/net/asio.hpp"
#include "engines/proxy/net/session.hpp"

namespace tavrin::proxy {

class Spares : public std::enable_shared_from_this<Spares> {
 public:
  // Connects session.upstream and takes it through the handshake (limited as the caller likes).
  using Connect = std::function<Task<error_code>(Session& session)>;

  Spares(Connect connect, std::chrono::milliseconds lifetime) : connect_(std::move(connect)), lifetime_(lifetime) {}

  // On the executor's reactor: its spare if it is young and still open, else nothing. Either way
  // the reactor's next spare is being made once this returns.
  std::optional<TlsStream> take(const asio::any_io_executor& executor);
  // No spares from now on; the kept ones are closed on their reactors.
  void close();

 private:
  struct Slot {
    asio::execution_context* context = nullptr;
    asio::any_io_executor executor;
    std::optional<TlsStream> ready;
    std::chrono::steady_clock::time_point madeAt;
    bool making = false;
  };

  Slot& slotOf(const asio::any_io_executor& executor);  // mu_ held
  static Task<void> make(std::shared_ptr<Spares> self, Slot& slot);

  const Connect connect_;
  const std::chrono::milliseconds lifetime_;
  std::mutex mu_;  // the slots and closed_; a slot's stream is used on its own reactor only
  std::vector<std::unique_ptr<Slot>> slots_;
  bool closed_ = false;
};

}  // namespace tavrin::proxy
