#include "frontend/frontend.hpp"

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <limits>
#include <vector>

#include "core/case_fold.hpp"
#include "core/log.hpp"
#include "engines/common/free_memory.hpp"
#include "frontend/address.hpp"
#include "frontend/client_hello.hpp"
#include "frontend/splice.hpp"
#include "net/accept_loop.hpp"
#include "net/asio.hpp"
#include "net/deadline.hpp"
#include "net/dial.hpp"
#include "net/listen.hpp"

namespace tavrin {

namespace {

namespace asio = net::asio;
using net::tcp;
using net::useTask;
using Clock = std::chrono::steady_clock;

// One line when a flood begins, none for each connection it costs.
engines::PendingLimit::Report reportAs(std::string what, std::size_t perSource) {
  return [what = std::move(what), perSource](engines::PendingLimit::Event event, const std::string& group) {
    if (event == engines::PendingLimit::Event::perSourceRefused) {
      logLine("public entry: " + group + " holds " + std::to_string(perSource) + " " + what +
              ", the most one source may; its further connections are closed until it stops");
    } else {
      logLine("public entry: every place for " + what +
              " is taken; the oldest of the source holding the most make room for newcomers (first: " + group + ")");
    }
  };
}

}  // namespace

Frontend::Frontend(tcp::acceptor listener, std::shared_ptr<ConnListener> manager, Target target)
    : listener(std::move(listener)),
      manager(std::move(manager)),
      target(std::move(target)),
      hellos(engines::PendingLimit::make({kHelloSlotsPerSource, kHelloSlots},
                                         reportAs("connections reading their ClientHello", kHelloSlotsPerSource),
                                         engines::returnFreeMemory)),
      // No total of its own: the proxy engine bounds its handshakes in progress.
      proxyHandshakes(engines::PendingLimit::make({kProxyHandshakesPerSource, std::numeric_limits<std::size_t>::max()},
                                                  reportAs("unanswered proxy handshakes", kProxyHandshakesPerSource))),
      local_(this->listener.local_endpoint()) {}

Frontend::~Frontend() = default;

asio::awaitable<Result<void>> Frontend::Serve() {
  auto self = shared_from_this();
  net::AcceptLoop loop;
  // Each connection lives on a strand of its own: its tasks never run at once, its neighbours' do.
  loop.placeNext = [this] { return asio::make_strand(listener.get_executor()); };
  loop.take = [this](net::Accepted accepted) {
    const asio::any_io_executor strand = accepted.socket.get_executor();
    auto shared = std::make_shared<tcp::socket>(std::move(accepted.socket));
    // An evicted hello ends at once: its read is cancelled on its own strand.
    auto slot = hellos->enter(accepted.source, [strand, weak = std::weak_ptr<tcp::socket>(shared)] {
      asio::post(strand, [weak] {
        boost::system::error_code ignored;
        if (auto evicted = weak.lock()) evicted->close(ignored);
      });
    });
    // Over the limit the connection closes as `shared` goes, nothing read.
    if (slot) asio::co_spawn(strand, handle(std::move(shared), std::move(accepted.source), std::move(slot)), asio::detached);
    return true;
  };
  loop.say = [this](const boost::system::error_code& ec, bool retrying) {
    if (retrying || !closed.load()) logLine("public entry: " + net::acceptFailureNote(ec, retrying));
  };
  const boost::system::error_code ended = co_await net::runAcceptLoop(listener, std::move(loop));
  co_return fail(Error::system(ended).wrap("accept"));
}

void Frontend::Close() {
  closed.store(true);
#ifdef _WIN32
  // Winsock does not shut down a listening socket: it is closed on its own executor instead,
  // which ends the pending accept for good.
  asio::post(listener.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->listener.close(ignored);
  });
#else
  // A shut-down listening socket stops taking connections and wakes the pending accept, which
  // then fails for good; the socket itself is closed with the entry.
  ::shutdown(listener.native_handle(), SHUT_RDWR);
#endif
}

asio::awaitable<void> Frontend::handle(std::shared_ptr<tcp::socket> held, std::string group,
                                       engines::PendingLimit::Place slot) {
  auto self = shared_from_this();
  net::Deadline deadline(*held, Clock::now() + helloDeadline);
  ClientHello hello = co_await readClientHello(*held);
  bool late = deadline.disarm();
  slot.leave();
  if (late || !hello.captured || !held->is_open()) co_return;
  tcp::socket socket = std::move(*held);
  held.reset();

  ProxyTarget proxy = target();
  bool forProxy = !proxy.serverName.empty() && utf8::equalFold(proxy.serverName, hello.serverName);
  if (!forProxy) {
    std::shared_ptr<ConnListener> to = manager;
    self.reset();  // a delivered connection no longer needs the entry
    if (!to) co_return;
    // Built apart: g++ 12 frees a braced temporary inside a co_await expression twice.
    HandedConnection conn{std::move(socket), std::move(hello.bytes)};
    co_await to->deliver(std::move(conn));
    co_return;
  }
  if (!proxy.running || !proxy.address) co_return;
  if (proxy.adopt) {
    // The proxy engine runs in this process: its inbound takes the connection itself, with the
    // hello in front, and holds its handshake to the share of the connection's own source.
    self.reset();
    (void)proxy.adopt(std::move(socket), std::move(hello.bytes));
    co_return;
  }
  // A proxy elsewhere is dialled. Held until the client answers the proxy engine's first flight; no eviction (no total here).
  auto handshake = proxyHandshakes->enter(group, nullptr);
  if (!handshake) co_return;
  self.reset();
  auto upstream = co_await net::dial(net::socketEndpointOf(*proxy.address), kDialTimeout);
  if (!upstream) co_return;
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  upstream->set_option(tcp::no_delay(true), ignored);
  co_await splice(std::move(socket), std::move(hello.bytes), std::move(*upstream), [&handshake] { handshake.leave(); });
}

Result<std::shared_ptr<Frontend>> NewFrontend(asio::any_io_executor executor, const IPEndpoint& endpoint,
                                              std::shared_ptr<ConnListener> manager, Frontend::Target target) {
  auto listenError = [&](const boost::system::error_code& ec) {
    return fail(Error::system(ec).wrap("listen " + networkFor(endpoint) + " " + joinHostPort(endpoint)));
  };
  auto listener = net::openListener(executor, net::socketEndpointOf(endpoint), {.families = net::Families::v6Only});
  if (!listener) return listenError(listener.error());
  return std::make_shared<Frontend>(std::move(*listener), std::move(manager), std::move(target));
}

Result<std::shared_ptr<Frontend>> NewFrontend(asio::any_io_executor executor, std::string_view address,
                                              std::shared_ptr<ConnListener> manager, Frontend::Target target) {
  auto endpoint = parseIPEndpoint(address);
  if (!endpoint) {
    return fail(Error::plain("listen " + networkFor(address) + " " + std::string(address) + ": not an IP address and port"));
  }
  return NewFrontend(std::move(executor), *endpoint, std::move(manager), std::move(target));
}

}  // namespace tavrin
