#include "engines/proxy/engine.hpp"

#include <mutex>

#include "engines/proxy/inbound/inbounds.hpp"
#include "engines/proxy/log.hpp"
#include "engines/proxy/net/asio.hpp"
#include "engines/proxy/net/buffer_pool.hpp"
#include "engines/proxy/net/session.hpp"
#include "engines/proxy/net/task_group.hpp"
#include "engines/proxy/parts.hpp"
#include "engines/proxy/services.hpp"
#include "platform/socket.hpp"

namespace tavrin::proxy {

namespace {

struct Listener {
  Listener(asio::io_context& io, const InboundPart& part) : inbound(part), acceptor(asio::make_strand(io)) {}
  const InboundPart& inbound;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
};

std::string endpointText(const tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

struct Engine::Impl {
  Impl(asio::io_context& context, Options opts, Parts assembled)
      : io(context),
        options(std::move(opts)),
        parts(std::move(assembled)),
        log(options.log),
        services{parts.router, parts.outbounds, buffers, log, options.handshakeTimeout} {}

  Result<void> start();
  void close();
  Task<void> acceptLoop(Listener& listener);
  Task<void> serve(std::shared_ptr<Session> session, const InboundPart& inbound);

  asio::io_context& io;
  Options options;
  Parts parts;
  EngineLog log;
  BufferPool buffers;
  Services services;
  TaskGroup tasks;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::mutex mu;  // guards the two flags
  bool started = false;
  bool closed = false;
};

Result<void> Engine::Impl::start() {
  {
    std::lock_guard<std::mutex> hold(mu);
    if (closed) return failPlain("engine is closed");
    if (started) return failPlain("engine is already started");
    started = true;
  }
  for (const InboundPart& inbound : parts.inbounds) {
    auto listener = std::make_unique<Listener>(io, inbound);
    tcp::acceptor& acceptor = listener->acceptor;
    error_code ec;
    acceptor.open(inbound.endpoint.protocol(), ec);
    if (!ec) {
      if (int error = platform::prepareListener(acceptor.native_handle())) {
        ec.assign(error, boost::system::system_category());
      }
    }
    if (!ec && inbound.endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.bind(inbound.endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) listener->port = acceptor.local_endpoint(ec).port();
    if (ec) {
      listeners.clear();  // nothing runs on them yet
      return failPlain(inbound.path + ": listen " + endpointText(inbound.endpoint) + ": " + ec.message());
    }
    listeners.push_back(std::move(listener));
  }
  for (auto& listener : listeners) {
    Listener* l = listener.get();
    auto id = tasks.join([l] { asio::post(l->acceptor.get_executor(), [l] { l->acceptor.close(); }); });
    if (!id) break;  // closing already
    asio::co_spawn(l->acceptor.get_executor(), acceptLoop(*l), [this, id = *id](std::exception_ptr) { tasks.leave(id); });
    log.write(Level::info, l->inbound.path + " (" + (l->inbound.kind == InboundPart::Kind::vless ? "vless" : "socks") +
                               ") listening on " + endpointText({l->inbound.endpoint.address(), l->port}));
  }
  return {};
}

Task<void> Engine::Impl::acceptLoop(Listener& listener) {
  asio::steady_timer pause(listener.acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await listener.acceptor.async_accept(asio::make_strand(io), useTask);
    if (!listener.acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or memory: wait a little instead of spinning on the same failure.
      log.write(Level::warn, listener.inbound.path + ": accept: " + ec.message());
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(useTask);
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(std::move(socket));
    std::weak_ptr<Session> weak = session;
    auto id = tasks.join([weak] {
      if (auto s = weak.lock()) asio::post(s->executor(), [s] { s->stop(); });
    });
    if (!id) co_return;
    // Posted, so that the connection starts in a handler of its own on its strand: run from here,
    // its first steps (a TLS handshake's costliest) would hold up every accept behind them.
    asio::post(session->executor(), [this, session, &inbound = listener.inbound, id = *id] {
      asio::co_spawn(session->executor(), serve(session, inbound), [this, id](std::exception_ptr) { tasks.leave(id); });
    });
  }
}

Task<void> Engine::Impl::serve(std::shared_ptr<Session> session, const InboundPart& inbound) {
  if (session->stopped()) co_return;
  std::optional<RelayStart> start = inbound.kind == InboundPart::Kind::vless ? co_await openVlessTunnel(session, inbound, services)
                                                                             : co_await openSocksTunnel(session, services);
  if (start) co_await relay(*session, buffers, *start);
  session->stop();
}

void Engine::Impl::close() {
  {
    std::lock_guard<std::mutex> hold(mu);
    if (closed) return;
    closed = true;
  }
  tasks.closeAndWait();
  listeners.clear();
}


Result<std::unique_ptr<Engine>> Engine::create(asio::io_context& io, Options options) {
  auto parts = assemble(options);
  if (!parts) return fail(parts.error());
  return std::unique_ptr<Engine>(new Engine(std::make_unique<Impl>(io, std::move(options), std::move(*parts))));
}

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Engine::~Engine() { close(); }

Result<void> Engine::start() { return impl_->start(); }

void Engine::close() { impl_->close(); }

std::optional<std::uint16_t> Engine::boundPort(std::string_view inboundTag) const {
  std::lock_guard<std::mutex> hold(impl_->mu);
  if (!impl_->started || impl_->closed) return std::nullopt;
  for (const auto& listener : impl_->listeners) {
    if (listener->inbound.tag == inboundTag) return listener->port;
  }
  return std::nullopt;
}

}  // namespace tavrin::proxy
