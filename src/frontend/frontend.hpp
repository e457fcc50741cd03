// The public TLS entry: one TCP port shared by the proxy engine and the manager. It reads each
// connection's ClientHello without answering it and routes by the server name: the proxy engine's
// name (in any letter case) is spliced, still encrypted, to the proxy engine's own inbound; every
// other TLS connection is handed to the manager with the bytes already read in front. A proxy
// engine running in this process takes the proxy connections straight from the entry (the hello
// replayed in front); one elsewhere is dialled at its address. A failure
// on a connection closes it without a word: no log line, no TLS alert. One source (an IPv4
// address, an IPv6 /64) holds only a share of the connections still opening, so that it cannot
// shut the door on the others; a flood that reaches a share is logged once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "core/host_port.hpp"
#include "engines/common/pending_limit.hpp"
#include "handover/conn_listener.hpp"
#include "handover/proxy_target.hpp"

namespace tavrin {

class Frontend : public std::enable_shared_from_this<Frontend> {
 public:
  // Where proxy connections go, asked anew for every connection (the runtime's proxyTarget).
  using Target = std::function<ProxyTarget()>;

  // Connections reading their ClientHello. A legitimate client needs a slot for one round trip,
  // so a sixteenth of them per source (an IPv4 address, an IPv6 /64) leaves room for many users
  // behind one address; when all are taken, a newcomer from another source takes the slot of the
  // oldest hello of the source holding the most.
  static constexpr int kHelloSlots = 256;
  static constexpr int kHelloSlotsPerSource = 16;
  // Proxy connections spliced to a dialled proxy engine whose client has not yet answered the
  // engine's first handshake flight, per source: that engine sees them all come from this entry,
  // so this is where one address's stalled handshakes are held to a share. A connection handed
  // over in-process keeps its own source address, and the engine holds it to its share.
  static constexpr int kProxyHandshakesPerSource = 32;
  static constexpr std::chrono::seconds kHelloDeadline{5};
  static constexpr std::chrono::seconds kDialTimeout{5};

  // Use NewFrontend.
  Frontend(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<ConnListener> manager, Target target);
  ~Frontend();
  Frontend(const Frontend&) = delete;
  Frontend& operator=(const Frontend&) = delete;

  // The accept loop; ends when the listener fails for good (after Close, for instance) with that
  // failure. Connections in their ClientHello phase run on their own tasks, at most kHelloSlots
  // of them and kHelloSlotsPerSource from one source; a connection from a source over its share
  // is closed at once, nothing read. A limit reached is logged once per episode.
  boost::asio::awaitable<Result<void>> Serve();
  // Stops listening; safe from any thread. Connections already routed keep running.
  void Close();
  // The address the listener is bound to (with the port the system picked for port 0).
  boost::asio::ip::tcp::endpoint localEndpoint() const { return local_; }

  // How long a connection may take to send its whole ClientHello.
  std::chrono::steady_clock::duration helloDeadline = kHelloDeadline;

 private:
  boost::asio::awaitable<void> handle(std::shared_ptr<boost::asio::ip::tcp::socket> socket, std::string group,
                                      engines::PendingLimit::Place slot);

  boost::asio::ip::tcp::acceptor listener;
  const std::shared_ptr<ConnListener> manager;  // none in a desktop child
  const Target target;
  const std::shared_ptr<engines::PendingLimit> hellos;
  const std::shared_ptr<engines::PendingLimit> proxyHandshakes;
  std::atomic<bool> closed{false};  // by Close: the accept failure that follows is no fault

  const boost::asio::ip::tcp::endpoint local_;
};

// Listens on `endpoint` (the family chosen by networkFor: an IPv6 address takes IPv6 alone) and
// routes its connections on `executor`. The listen error (a port in use, say) is returned.
Result<std::shared_ptr<Frontend>> NewFrontend(boost::asio::any_io_executor executor, const IPEndpoint& endpoint,
                                              std::shared_ptr<ConnListener> manager, Frontend::Target target);
// The same for "ip:port" text ("[v6]:port"); text that is not one is refused.
Result<std::shared_ptr<Frontend>> NewFrontend(boost::asio::any_io_executor executor, std::string_view address,
                                              std::shared_ptr<ConnListener> manager, Frontend::Target target);

}  // namespace tavrin
