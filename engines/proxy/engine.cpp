#include "engines/proxy/engine.hpp"

#include <algorithm>
#include <future>
#include <mutex>
#include <shared_mutex>

#include "engines/common/free_memory.hpp"
#include "engines/common/log.hpp"
#include "engines/common/reactors.hpp"
#include "engines/common/task_group.hpp"
#include "engines/proxy/admission.hpp"
#include "engines/proxy/inbound/inbounds.hpp"
#include "engines/proxy/net/asio.hpp"
#include "engines/proxy/net/session.hpp"
#include "engines/proxy/open_connections.hpp"
#include "engines/proxy/parts.hpp"
#include "engines/proxy/services.hpp"
#include "engines/proxy/traffic_rows.hpp"
#include "net/accept_loop.hpp"
#include "net/address_group.hpp"
#include "net/episode.hpp"
#include "net/listen.hpp"
#include "net/socket_calls.hpp"

namespace tavrin::proxy {

namespace {

// What the listeners of one inbound share: its handshakes in progress, and whether its accepts
// are failing (said once for all of them).
struct InboundShared {
  std::shared_ptr<engines::PendingLimit> handshakes;
  std::mutex mu;
  net::Episode acceptFailing;  // guarded by mu
};

// One listening socket of one inbound on one reactor; the reactors' sockets share the port. Where
// the system cannot share a port, the inbound's one listener hands its connections round.
struct Listener {
  Listener(const InboundPart& part, std::shared_ptr<InboundShared> common, tcp::acceptor a, bool round)
      : inbound(part), shared(std::move(common)), acceptor(std::move(a)), handsRound(round) {}
  const InboundPart& inbound;
  const std::shared_ptr<InboundShared> shared;
  tcp::acceptor acceptor;
  bool handsRound;
};

// The addresses the public entry and this machine's own clients connect from: each stands for
// many users, so only the inbound's total holds them. Other loopback addresses count as sources.
bool fromThisMachine(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()) == asio::ip::address_v4::loopback();
  }
  return address == asio::ip::address(asio::ip::address_v4::loopback()) ||
         address == asio::ip::address(asio::ip::address_v6::loopback());
}

// Where connections accepted elsewhere in this process come in: open from start to close, and
// held by every adopter, which may outlive the engine.
struct AdoptDoor {
  std::shared_mutex mu;
  Engine::Impl* engine = nullptr;  // guarded by mu; set while the engine runs
  const Listener* inbound = nullptr;
};

std::optional<Level> levelOf(const LogOptions& options) {
  // fatal and panic: nothing the engine writes is that grave, so the log is as good as off.
  return options.disabled ? std::nullopt : parseLevel(options.level);
}

// Whether `next` differs from `running` in the log, the VLESS users and the route rules alone:
// what a running engine can take in place.
bool changesInPlace(const Options& running, const Options& next) {
  Options probe = next;
  probe.log = running.log;
  probe.route = running.route;
  if (probe.inbounds.size() != running.inbounds.size()) return false;
  for (std::size_t i = 0; i < probe.inbounds.size(); ++i) {
    auto* taken = std::get_if<VlessInboundOptions>(&probe.inbounds[i]);
    const auto* kept = std::get_if<VlessInboundOptions>(&running.inbounds[i]);
    if (taken != nullptr && kept != nullptr) taken->users = kept->users;
  }
  return probe == running;
}

}  // namespace

struct Engine::Impl {
  Impl(Options opts, Parts assembled)
      : reactors(opts.threads),
        options(std::move(opts)),
        document(options),
        parts(std::move(assembled)),
        rows(reactors.size()),
        log(levelOf(options.log), "proxy"),
        open(reactors.size()),
        services{admission, parts.outbounds, log, options.handshakeTimeout, options.idleTimeout, refusals, open} {
    rows.assign(parts);
    admission.store(admissionOf(parts, 0, options.unixClock));
  }

  Result<void> start();
  Result<void> listen();
  void close();
  Task<void> acceptLoop(Listener& listener);
  // Starts serving a connection of `listener`'s inbound from `peer`; false once the engine is closing.
  bool admit(const Listener& listener, tcp::socket socket, const tcp::endpoint& peer, std::string alreadyRead);
  bool adopt(const Listener& listener, tcp::socket socket, std::string alreadyRead);
  Task<void> serve(std::shared_ptr<Session> session, const InboundPart& inbound);
  Result<Engine::Change> prepareChange(const Options& next);
  std::uint64_t change(Parts& fresh, Options next);

  Reactors reactors;  // first: every socket below belongs to one of its io_contexts
  const Options options;  // what the engine was made with; its limits hold for its life
  Options document;       // the options in force, changes included; used by one change at a time
  Parts parts;            // their users and rules move into the admission
  TrafficRows rows;
  AdmissionSlot admission;
  EngineLog log;
  RefusalNotes refusals;
  OpenConnections open;
  Services services;
  TaskGroup tasks;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<std::uint16_t> ports;  // per inbound, once listening
  const std::shared_ptr<AdoptDoor> door = std::make_shared<AdoptDoor>();
  std::mutex mu;                     // guards the two flags and ports
  bool started = false;
  bool closed = false;
};

namespace {

// The inbound's handshakes in progress, reported in its own log; `log` outlives them.
std::shared_ptr<engines::PendingLimit> handshakeLimit(const Options& options, const EngineLog& log, const std::string& path) {
  auto report = [&log, path, perSource = options.handshakesPerSource](engines::PendingLimit::Event event,
                                                                     const std::string& group) {
    if (event == engines::PendingLimit::Event::perSourceRefused) {
      log.warn(path + ": " + group + " holds " + std::to_string(perSource) +
               " handshakes in progress, the most one source may; its further connections are closed until it stops");
    } else {
      log.warn(path + ": every place for handshakes in progress is taken; the oldest of the source holding the most "
                      "make room for newcomers (first: " + group + ")");
    }
  };
  return engines::PendingLimit::make({options.handshakesPerSource, options.handshakesPerInbound}, report,
                                     engines::returnFreeMemory);
}

}  // namespace

Result<void> Engine::Impl::listen() {
  const bool perReactor = reactors.size() > 1 && net::listenersShareAPort;
  const std::size_t listenersPerInbound = perReactor ? reactors.size() : 1;
  for (const InboundPart& inbound : parts.inbounds) {
    auto shared = std::make_shared<InboundShared>();
    shared->handshakes = handshakeLimit(options, log, inbound.path);
    tcp::endpoint endpoint = inbound.endpoint;
    for (std::size_t r = 0; r < listenersPerInbound; ++r) {
      const net::PortSharing sharing =
          !perReactor ? net::PortSharing::none : (r == 0 ? net::PortSharing::firstOfReactors : net::PortSharing::joinReactors);
      auto acceptor = net::listenOn(reactors.executor(r), endpoint, sharing);
      if (!acceptor) return fail(acceptor.error().wrap(inbound.path));
      // Port 0 is the system's pick once; every further reactor joins that port.
      error_code ec;
      endpoint.port(acceptor->local_endpoint(ec).port());
      listeners.push_back(
          std::make_unique<Listener>(inbound, shared, std::move(*acceptor), !perReactor && reactors.size() > 1));
    }
    ports.push_back(endpoint.port());
  }
  return {};
}

Result<void> Engine::Impl::start() {
  std::lock_guard<std::mutex> hold(mu);
  if (closed) return failPlain("engine is closed");
  if (started) return failPlain("engine is already started");
  started = true;
  if (auto listening = listen(); !listening) {
    listeners.clear();  // nothing runs on them yet
    ports.clear();
    return listening;
  }
  reactors.start();
  {
    std::unique_lock open(door->mu);
    for (const auto& listener : listeners) {
      if (listener->inbound.kind == InboundPart::Kind::vless) {
        door->inbound = listener.get();
        break;
      }
    }
    door->engine = this;
  }
  for (auto& listener : listeners) {
    Listener* l = listener.get();
    tasks.spawn(l->acceptor.get_executor(), acceptLoop(*l), [l] {
      error_code ignored;
      l->acceptor.close(ignored);
    });
  }
  for (std::size_t i = 0; i < parts.inbounds.size(); ++i) {
    const InboundPart& inbound = parts.inbounds[i];
    log.write(Level::info, inbound.path + " (" + (inbound.kind == InboundPart::Kind::vless ? "vless" : "socks") +
                               ") listening on " + net::endpointText({inbound.endpoint.address(), ports[i]}) + " on " +
                               std::to_string(reactors.size()) + " reactor(s)");
  }
  return {};
}

Task<void> Engine::Impl::acceptLoop(Listener& listener) {
  net::AcceptLoop loop;
  // Where the system cannot share a port, the one listener hands its connections round the
  // reactors; otherwise a connection stays on the reactor it was accepted on.
  if (listener.handsRound) loop.placeNext = [this] { return reactors.next(); };
  loop.take = [this, &listener](net::Accepted accepted) {
    return admit(listener, std::move(accepted.socket), accepted.peer, {});
  };
  // Said once for all the listeners of the inbound.
  loop.sharedRuns = &listener.shared->acceptFailing;
  loop.sharedRunsGuard = &listener.shared->mu;
  loop.say = [this, &listener](const error_code& ec, bool retrying) {
    log.write(Level::warn, listener.inbound.path + ": " + net::acceptFailureNote(ec, retrying));
  };
  co_await net::runAcceptLoop(listener.acceptor, std::move(loop));
}

bool Engine::Impl::admit(const Listener& listener, tcp::socket socket, const tcp::endpoint& peer,
                         std::string alreadyRead) {
  // Spawning posts, so the connection starts in a handler of its own: run from here, its first
  // steps (a TLS handshake's costliest) would hold up the next accept.
  auto session = std::make_shared<Session>(std::move(socket));
  session->client.replayFirst(std::move(alreadyRead));
  std::weak_ptr<Session> weak = session;
  auto executor = session->executor();
  session->reactor = reactors.indexOf(executor);
  session->opening = listener.shared->handshakes->enter(
      net::addressGroup(peer.address()),
      [executor, weak] {
        asio::post(executor, [weak] {
          if (auto s = weak.lock()) s->stop();
        });
      },
      !fromThisMachine(peer.address()));
  if (!session->opening) return true;  // the connection closes with the session
  net::tuneStream(session->client.socket().native_handle());
  return tasks.spawn(executor, serve(std::move(session), listener.inbound), [weak] {
    if (auto s = weak.lock()) s->stop();
  });
}

bool Engine::Impl::adopt(const Listener& listener, tcp::socket socket, std::string alreadyRead) {
  error_code peerEc;
  const tcp::endpoint peer = socket.remote_endpoint(peerEc);
  if (peerEc) return false;
  // The connection joins the reactors like one the inbound accepted. Where a socket cannot leave
  // the io_context it was accepted on (Winsock's completion ports), it is served there: that
  // context outlives the engine's close, which ends the connection on it like any other.
  if constexpr (net::socketsChangeReactors) {
    if (moveToReactor(socket, reactors.next())) return false;
  }
  return admit(listener, std::move(socket), peer, std::move(alreadyRead));
}

Task<void> Engine::Impl::serve(std::shared_ptr<Session> session, const InboundPart& inbound) {
  if (session->stopped()) co_return;
  // Two awaits in the arms of a conditional destroy their results too early with g++ 12.
  std::optional<Tunnel> start;
  if (inbound.kind == InboundPart::Kind::vless) {
    start = co_await openVlessTunnel(session, inbound, services);
  } else {
    start = co_await openSocksTunnel(session, inbound, services);
  }
  if (start) {
    const std::optional<OpenConnections::Place> place = open.enterChecked(session, start->grant, admission);
    if (!place) co_return;
    session->dropWhenIdle(options.idleTimeout);
    co_await relay(*session, start->relay);
  }
  session->stop();
}

void Engine::Impl::close() {
  {
    std::lock_guard<std::mutex> hold(mu);
    if (closed) return;
    closed = true;
  }
  {
    std::unique_lock shut(door->mu);  // waits for a hand-over in progress
    door->engine = nullptr;
  }
  tasks.closeAndWait();
  for (auto& outbound : parts.outbounds) outbound->close();
  listeners.clear();
  reactors.stop();
}

Result<Engine::Change> Engine::Impl::prepareChange(const Options& next) {
  {
    std::lock_guard<std::mutex> hold(mu);
    if (!started || closed) return failPlain("the engine is not running");
  }
  if (!changesInPlace(document, next)) {
    return failPlain("only the log level, the users and the route rules change while the engine runs");
  }
  auto assembled = assemble(next);
  if (!assembled) return fail(assembled.error());
  auto fresh = std::make_shared<Parts>(std::move(*assembled));
  return Engine::Change([this, fresh, next] { return change(*fresh, next); });
}

std::uint64_t Engine::Impl::change(Parts& fresh, Options next) {
  rows.assign(fresh);
  auto taking = admissionOf(fresh, admission.load()->generation + 1, options.unixClock);
  log.setThreshold(levelOf(next.log));
  admission.store(taking);
  document = std::move(next);
  // Each reactor looks over its own connections; new ones already read the new admission.
  std::vector<std::future<std::uint64_t>> sweeps;
  for (std::size_t r = 0; r < reactors.size(); ++r) {
    auto swept = std::make_shared<std::promise<std::uint64_t>>();
    sweeps.push_back(swept->get_future());
    asio::post(reactors.executor(r), [this, r, taking, swept] { swept->set_value(open.cutDisallowed(r, *taking)); });
  }
  std::uint64_t cut = 0;
  for (auto& swept : sweeps) cut += swept.get();
  return cut;
}

Result<std::unique_ptr<Engine>> Engine::create(Options options) {
  auto parts = assemble(options);
  if (!parts) return fail(parts.error());
  return std::unique_ptr<Engine>(new Engine(std::make_unique<Impl>(std::move(options), std::move(*parts))));
}

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Engine::~Engine() { close(); }

Result<void> Engine::start() { return impl_->start(); }

Result<Engine::Change> Engine::prepareChange(const Options& next) { return impl_->prepareChange(next); }

void Engine::close() { impl_->close(); }

Engine::Adopt Engine::adopter() {
  const bool hasVless = std::any_of(impl_->parts.inbounds.begin(), impl_->parts.inbounds.end(),
                                    [](const InboundPart& inbound) { return inbound.kind == InboundPart::Kind::vless; });
  if (!hasVless) return {};
  return [door = impl_->door](tcp::socket socket, std::string alreadyRead) {
    std::shared_lock open(door->mu);
    if (door->engine == nullptr || door->inbound == nullptr) return false;
    return door->engine->adopt(*door->inbound, std::move(socket), std::move(alreadyRead));
  };
}

std::vector<UserTraffic> Engine::traffic() const {
  return impl_->rows.read(impl_->parts.inbounds, *impl_->admission.load());
}

bool Engine::setPeriodBytes(std::string_view user, std::uint64_t bytes) { return impl_->rows.setPeriodBytes(user, bytes); }

std::optional<DialFailure> Engine::lastDialFailure() const {
  for (const auto& outbound : impl_->parts.outbounds) {
    if (const DialRecord* record = outbound->dialRecord()) {
      if (std::optional<DialFailure> failure = record->last()) return failure;
    }
  }
  return std::nullopt;
}

std::optional<std::uint16_t> Engine::boundPort(std::string_view inboundTag) const {
  std::lock_guard<std::mutex> hold(impl_->mu);
  if (!impl_->started || impl_->closed) return std::nullopt;
  for (std::size_t i = 0; i < impl_->parts.inbounds.size() && i < impl_->ports.size(); ++i) {
    if (impl_->parts.inbounds[i].tag == inboundTag) return impl_->ports[i];
  }
  return std::nullopt;
}

}  // namespace tavrin::proxy
