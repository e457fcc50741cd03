#include "frontend/frontend.hpp"

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <cstdlib>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/case_fold.hpp"
#include "frontend/address.hpp"
#include "frontend/client_hello.hpp"
#include "frontend/deadline.hpp"
#include "frontend/splice.hpp"

namespace tavrin {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto useTask = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// Accept failures that pass: the peer gave up, or the process is short of descriptors or memory
// for a moment.
bool temporary(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED: case ECONNRESET: case EINTR: case EAGAIN: case ETIMEDOUT: case EPROTO:
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
}

// The endpoints of "host:port": an IP address as it is, a name through the resolver (which runs
// on a thread of its own and rarely serves here: the proxy engine's address is an IP address).
asio::awaitable<std::vector<tcp::endpoint>> endpointsOf(const std::string& address, Clock::time_point until) {
  std::vector<tcp::endpoint> endpoints;
  auto split = splitHostPort(address);
  if (!split) co_return endpoints;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(split->host, ec);
  char* end = nullptr;
  unsigned long port = std::strtoul(split->port.c_str(), &end, 10);
  if (!ec && !split->port.empty() && *end == '\0' && port <= 65535) {
    endpoints.emplace_back(ip, static_cast<unsigned short>(port));
    co_return endpoints;
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  Deadline deadline(resolver, until);
  auto [resolveEc, results] = co_await resolver.async_resolve(split->host, split->port, useTask);
  if (deadline.disarm() || resolveEc) co_return endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

// A TCP connection to `address` within the dial timeout, or nothing.
asio::awaitable<std::optional<tcp::socket>> dial(const std::string& address) {
  auto until = Clock::now() + Frontend::kDialTimeout;
  auto endpoints = co_await endpointsOf(address, until);
  if (endpoints.empty()) co_return std::nullopt;
  tcp::socket socket(co_await asio::this_coro::executor);
  Deadline deadline(socket, until);
  auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, useTask);
  if (deadline.disarm() || ec) co_return std::nullopt;
  co_return std::move(socket);
}

}  // namespace

Frontend::Frontend(tcp::acceptor listener, std::shared_ptr<ConnListener> manager, Target target)
    : listener(std::move(listener)),
      manager(std::move(manager)),
      target(std::move(target)),
      local_(this->listener.local_endpoint()) {}

Frontend::~Frontend() = default;

bool Frontend::takeSlot() {
  int taken = slots.load();
  while (taken < kHelloSlots) {
    if (slots.compare_exchange_weak(taken, taken + 1)) return true;
  }
  return false;
}

void Frontend::releaseSlot() { slots.fetch_sub(1); }

asio::awaitable<Result<void>> Frontend::Serve() {
  auto self = shared_from_this();
  while (true) {
    // Each connection lives on a strand of its own: its tasks never run at once, its neighbours'
    // do.
    auto strand = asio::make_strand(listener.get_executor());
    auto [ec, socket] = co_await listener.async_accept(strand, useTask);
    if (ec) {
      if (!temporary(ec)) co_return fail(Error::system(ec).wrap("accept"));
      asio::steady_timer pause(listener.get_executor(), kAcceptRetry);
      co_await pause.async_wait(useTask);
      continue;
    }
    // Over the limit the connection closes as `socket` goes, nothing read.
    if (takeSlot()) asio::co_spawn(strand, handle(std::move(socket)), asio::detached);
  }
}

void Frontend::Close() {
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

asio::awaitable<void> Frontend::handle(tcp::socket socket) {
  auto self = shared_from_this();
  Deadline deadline(socket, Clock::now() + helloDeadline);
  ClientHello hello = co_await readClientHello(socket);
  bool late = deadline.disarm();
  releaseSlot();
  if (late || !hello.captured) co_return;

  Runtime::ProxyTarget proxy = target();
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
  self.reset();
  if (!proxy.running) co_return;
  auto upstream = co_await dial(proxy.address);
  if (!upstream) co_return;
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  upstream->set_option(tcp::no_delay(true), ignored);
  co_await splice(std::move(socket), std::move(hello.bytes), std::move(*upstream));
}

Result<std::shared_ptr<Frontend>> NewFrontend(asio::any_io_executor executor, std::string_view address,
                                              std::shared_ptr<ConnListener> manager, Frontend::Target target) {
  std::string network = networkFor(address);
  auto listenError = [&](const boost::system::error_code& ec) {
    return fail(Error::system(ec).wrap("listen " + network + " " + std::string(address)));
  };
  auto split = splitHostPort(address);
  if (!split) return fail(Error::plain("listen " + network + " " + std::string(address) + ": missing port in address"));
  tcp protocol = network == "tcp6" ? tcp::v6() : tcp::v4();

  boost::system::error_code ec;
  tcp::resolver resolver(executor);
  auto endpoints = resolver.resolve(protocol, split->host, split->port, tcp::resolver::passive, ec);
  if (ec) return listenError(ec);
  if (endpoints.empty()) return listenError(asio::error::host_not_found);

  tcp::acceptor listener(executor);
  if (listener.open(protocol, ec); ec) return listenError(ec);
  listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (protocol == tcp::v6()) listener.set_option(asio::ip::v6_only(true), ec);
  if (listener.bind(endpoints.begin()->endpoint(), ec); ec) return listenError(ec);
  if (listener.listen(asio::socket_base::max_listen_connections, ec); ec) return listenError(ec);
  return std::make_shared<Frontend>(std::move(listener), std::move(manager), std::move(target));
}

}  // namespace tavrin
