#include "engines/forward/client.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <utility>

#include "core/ip.hpp"
#include "core/tokens.hpp"
#include "engines/common/log.hpp"
#include "engines/common/reactors.hpp"
#include "engines/common/task_group.hpp"
#include "engines/common/tls_stream.hpp"
#include "engines/common/traffic.hpp"
#include "engines/common/free_memory.hpp"
#include "engines/forward/detail/asio.hpp"
#include "engines/forward/detail/carrier.hpp"
#include "engines/forward/detail/crowd.hpp"
#include "engines/forward/detail/cut_list.hpp"
#include "engines/forward/detail/dial.hpp"
#include "engines/forward/detail/message_io.hpp"
#include "engines/forward/detail/relay.hpp"
#include "engines/forward/detail/timers.hpp"
#include "engines/forward/tls.hpp"
#include "engines/forward/wire/proof.hpp"
#include "engines/forward/wire/streams.hpp"
#include "net/episode.hpp"
#include "net/listen.hpp"

namespace tavrin::forward {

using namespace detail;
using std::chrono::seconds;

namespace {

// Between logins, and between tries of a proxy the server refused: a refusal often passes (a port
// another program held, a proxy of a client that has not yet been dropped), and 30 s between tries
// takes it soon after without a stream of refusals in the server's log.
constexpr seconds kFirstBackoff{1};
constexpr seconds kMaxBackoff{30};
constexpr seconds kLocalDialTimeout{10};
constexpr std::size_t kMaxWorkConns = 1024;  // open work connections (idle or relaying)
constexpr std::size_t kCrowd = 64;           // work connections and streams at once that make a crowd

using detail::Carrier;

enum class ProxyState { pending, running, refused, unhealthy };

const char* stateName(ProxyState s) {
  switch (s) {
    case ProxyState::pending: return "pending";
    case ProxyState::running: return "running";
    case ProxyState::refused: return "refused";
    case ProxyState::unhealthy: return "unhealthy";
  }
  return "";
}

// A service as its work connections see it, from any reactor: its configuration, whether it runs,
// its counts and its open connections. A service whose configuration changes is a new one.
struct Service {
  Service(ProxyConfig c, std::size_t reactors) : config(std::move(c)), traffic(1, reactors) {}
  const ProxyConfig config;
  std::atomic<bool> running{false};  // whether a work connection may serve it
  engines::TrafficTable traffic;     // one row
  CutList cuts;
};

// A service as the control strand keeps it.
struct Proxy {
  explicit Proxy(std::shared_ptr<Service> s) : service(std::move(s)) {}
  const ProxyConfig& config() const { return service->config; }
  std::shared_ptr<Service> service;
  ProxyState state = ProxyState::pending;
  std::string reason;
  bool healthy = true;
  std::int64_t failures = 0;
  // A refused proxy is offered again at retryAt; the wait doubles after each refusal, up to
  // kMaxBackoff. Only the first refusal is logged as an error.
  seconds retryWait{0};
  std::chrono::steady_clock::time_point retryAt = std::chrono::steady_clock::time_point::max();
  bool refusalLogged = false;
};

// One logged-in control connection.
struct Control {
  Control(const Strand& strand, TlsStream& s, TaskGroup::Scope scope)
      : stream(s), queue(strand), beat(strand), retry(strand), idleWork(scope) {}
  TlsStream& stream;
  std::string sessionId;
  wire::Nonce nonce{};
  MessageQueue queue;
  asio::steady_timer beat;
  asio::steady_timer retry;  // the next try of a refused proxy
  std::chrono::steady_clock::time_point lastSeen;
  std::uint64_t seq = 0;
  bool ended = false;
  // Both sides carry streams: work connections are carriers, closed with their streams when this
  // session ends (the server does the same on its side).
  bool streams = false;
  std::shared_ptr<wire::StreamBudget> budget;  // both sides grow windows: what its streams may hold here
  std::vector<std::weak_ptr<Carrier>> carriers;
  // The tasks of the work connections offered in this session and not yet started, cancelled when
  // this control connection is lost: the server drops them then.
  TaskGroup::Scope idleWork;
};

// One of the open work connections, held from the offer to the end of its relay, and its place in
// the crowd whose memory goes back once it has gone.
class WorkPlace {
 public:
  WorkPlace(std::atomic<std::size_t>& open, detail::Crowd& crowd) : open_(&open), crowd_(crowd.enter()) { ++*open_; }
  WorkPlace(WorkPlace&& other) noexcept : open_(std::exchange(other.open_, nullptr)), crowd_(std::move(other.crowd_)) {}
  WorkPlace& operator=(WorkPlace&&) = delete;
  ~WorkPlace() {
    if (open_ != nullptr) --*open_;
  }

 private:
  std::atomic<std::size_t>* open_;
  detail::Crowd::Place crowd_;
};

// What a stream holds for its life: its service (whose counts it writes), its place in the crowd,
// in its service's count and among its service's open connections.
struct StreamHold {
  std::shared_ptr<Service> service;
  detail::Crowd::Place place;
  engines::OpenTraffic open;
  CutList::Place cut;
};

struct SessionEnd {
  bool loggedIn = false;
};

}  // namespace

class ClientImpl : public std::enable_shared_from_this<ClientImpl> {
 public:
  void setLogLevel(const std::string& level) { log_.setThreshold(parseLevel(level).value_or(Level::info)); }
  ClientImpl(ClientConfig config, std::vector<ProxyConfig> proxies, EngineSettings settings,
             net::TlsContext tls)
      : reactors_(reactorCount(settings)), strand_(reactors_.executor(0)), config_(std::move(config)), settings_(settings), tls_(std::move(tls)),
        clientId_(tokenHex(8)), log_(parseLevel(config_.log.level).value_or(Level::info), "forward client") {
    for (auto& p : proxies) proxies_.emplace_back(std::make_shared<Service>(std::move(p), reactors_.size()));
    publishServices();
    publish();
  }

  void start() {
    if (closed_ || started_.exchange(true)) return;
    reactors_.start();
    tasks_.spawn(strand_, run());
    for (const Proxy& p : proxies_) watchHealth(p);
  }

  // Every task, wherever it waits, ends by the task group's cancellation.
  void close() {
    if (closed_.exchange(true)) return;
    tasks_.closeAndWait();
    reactors_.stop();
  }

  ClientStatus status() const {
    std::lock_guard<std::mutex> hold(statusMu_);
    return status_;
  }

  std::vector<ServiceTraffic> traffic() const {
    std::vector<ServiceTraffic> rows;
    std::lock_guard<std::mutex> hold(servicesMu_);
    for (const auto& service : services_) {
      rows.push_back({service->traffic.sum(0), service->config.name, service->config.remotePort});
    }
    return rows;
  }

  // Not on a reactor. The services of the running client become `next` on the control strand,
  // and then those taken away or changed lose their connections.
  std::uint64_t changeServices(std::vector<ProxyConfig> next) {
    std::vector<std::shared_ptr<Service>> gone;
    if (started_ && !closed_) {
      std::promise<std::vector<std::shared_ptr<Service>>> swapped;
      auto future = swapped.get_future();
      asio::post(strand_, [this, &swapped, &next] { swapped.set_value(swapServices(std::move(next))); });
      gone = future.get();
    } else {
      gone = swapServices(std::move(next));
    }
    std::uint64_t cut = 0;
    for (const auto& service : gone) cut += service->cuts.cutAll();
    return cut;
  }

 private:
  asio::awaitable<void> run() {
    auto self = shared_from_this();
    auto backoff = kFirstBackoff;
    bool everLoggedIn = false;
    for (;;) {
      SessionEnd end = co_await session();
      if (end.loggedIn) {
        everLoggedIn = true;
        backoff = kFirstBackoff;
      }
      if (tasks_.closing()) break;
      if (!everLoggedIn && config_.loginFailExit) {
        log_.error("giving up: the first login failed and loginFailExit is set");
        stopped_ = true;
        publish();
        break;
      }
      log_.info("reconnecting in " + std::to_string(backoff.count()) + "s");
      if (!co_await pause(strand_, backoff)) break;
      backoff = std::min(backoff * 2, kMaxBackoff);
    }
  }

  // TCP (through the SOCKS5 proxy when one is set) and TLS with the server's name verified, on
  // the stream's reactor.
  asio::awaitable<Result<void>> dialServer(TlsStream& stream) {
    tcp::socket& socket = stream.socket();
    Deadline deadline(stream.executor(), seconds(config_.dialTimeout), socket);
    if (!config_.proxyHost.empty()) {
      if (auto r = co_await connectTo(socket, config_.proxyHost, config_.proxyPort); !r) {
        co_return fail(r.error().wrap("SOCKS5 proxy"));
      }
      if (auto r = co_await socksConnect(socket, config_.serverAddr, config_.serverPort); !r) co_return r;
    } else if (auto r = co_await connectTo(socket, config_.serverAddr, config_.serverPort); !r) {
      co_return r;
    }
    // The certificate must name serverName; the newest session of this server is offered.
    if (auto r = stream.startTls(tls_.get(), TlsStream::Side::client, config_.tls.serverName); !r) {
      co_return fail(r.error().wrap("TLS with the server"));
    }
    auto ec = co_await stream.handshake();
    if (ec) co_return failPlain("TLS handshake with the server: " + describe(ec));
    co_return Result<void>{};
  }

  asio::awaitable<SessionEnd> session() {
    auto stream = std::make_unique<TlsStream>(tcp::socket(strand_));
    Control control(strand_, *stream, ++sessions_);
    if (auto r = co_await login(control); !r) {
      lastError_ = r.error().text();
      log_.warn(lastError_);
      publish();
      co_return SessionEnd{false};
    }
    log_.write(Level::notice, "logged in to " + config_.serverAddr + ":" + std::to_string(config_.serverPort));
    lastError_.clear();
    loggedInAt_ = std::chrono::system_clock::now();
    live_ = &control;
    for (Proxy& p : proxies_) {
      p.retryWait = seconds(0);
      p.retryAt = std::chrono::steady_clock::time_point::max();
      if (p.healthy) register_(control, p);
    }
    publish();

    // Stopping the engine may end these by an exception: the session is left behind all the same.
    std::exception_ptr stopped;
    try {
      using namespace asio::experimental::awaitable_operators;
      co_await (readControl(control) && control.queue.run(*stream) && heartbeat(control) && retryRefused(control));
    } catch (...) {
      stopped = std::current_exception();
    }
    live_ = nullptr;
    tasks_.cancel(control.idleWork);
    // A lost session most often means a lost link: the streams on its carriers are cut now rather
    // than left hanging until their idle limit, and their services see the cut.
    for (auto& weak : control.carriers) {
      if (auto carrier = weak.lock()) asio::post(carrier->executor(), [carrier] { carrier->close(); });
    }
    for (Proxy& p : proxies_) {
      if (p.state != ProxyState::unhealthy) setState(p, ProxyState::pending, "");
    }
    publish();
    if (stopped) std::rethrow_exception(stopped);
    co_return SessionEnd{true};
  }

  asio::awaitable<Result<void>> login(Control& control) {
    if (auto r = co_await dialServer(control.stream); !r) co_return fail(r.error().wrap("cannot reach the server"));
    Deadline deadline(strand_, seconds(config_.dialTimeout), control.stream.socket());
    auto challenge = co_await readMessage(control.stream);
    if (!challenge) co_return fail(challenge.error().wrap("login"));
    auto* c = std::get_if<wire::Challenge>(&*challenge);
    if (c == nullptr) co_return failPlain("login: protocol error (no challenge)");
    control.nonce = c->nonce;
    // The offer of streams rides after the id, where a server that cannot carry them does not look.
    const std::string features = wire::streamFeatures(settings_.streams, true);
    const std::string clientId = features.empty() ? clientId_ : clientId_ + " " + features;
    const wire::Message message = wire::Login{wire::kVersion, config_.user, clientId,
                        static_cast<std::uint8_t>(config_.poolCount),
                        wire::loginProof(config_.auth.token, c->nonce, config_.user, clientId)};
    if (auto r = co_await writeMessage(control.stream, message); !r) co_return fail(r.error().wrap("login"));
    auto answer = co_await readMessage(control.stream);
    if (!answer) co_return fail(answer.error().wrap("login"));
    auto* result = std::get_if<wire::LoginResult>(&*answer);
    if (result == nullptr) co_return failPlain("login: protocol error (no login result)");
    if (!result->ok) co_return failPlain("login refused by the server: " + result->reason);
    control.sessionId = result->sessionId;
    control.streams = settings_.streams && wire::namesFeature(result->reason, wire::kStreamsFeature);
    if (control.streams && wire::namesFeature(result->reason, wire::kGrowingWindowsFeature)) {
      control.budget = std::make_shared<wire::StreamBudget>(settings_.streamBudget);
    }
    control.lastSeen = std::chrono::steady_clock::now();
    co_return Result<void>{};
  }

  void register_(Control& control, Proxy& p) {
    setState(p, ProxyState::pending, "");
    control.queue.push(wire::NewProxy{p.config().name, static_cast<std::uint16_t>(p.config().remotePort)});
  }

  Proxy* find(const std::string& name) {
    for (Proxy& p : proxies_) {
      if (p.config().name == name) return &p;
    }
    return nullptr;
  }

  // On the strand: an unchanged service runs on as it is; one taken away, or changed, is taken out
  // of the server (which closes its port) and returned, to be cut; a new or changed one is
  // registered.
  std::vector<std::shared_ptr<Service>> swapServices(std::vector<ProxyConfig> next) {
    std::vector<Proxy> kept;
    std::vector<ProxyConfig> added;
    for (ProxyConfig& config : next) {
      auto same = std::ranges::find_if(proxies_, [&](const Proxy& p) { return p.service && p.config() == config; });
      if (same == proxies_.end()) {
        added.push_back(std::move(config));
        continue;
      }
      kept.push_back(std::move(*same));
      same->service = nullptr;
    }
    std::vector<std::shared_ptr<Service>> gone;
    for (Proxy& p : proxies_) {
      if (!p.service) continue;
      p.service->running.store(false, std::memory_order_release);
      // Its removal goes ahead of the registration of a changed one under the same name.
      if (live_ != nullptr) live_->queue.push(wire::CloseProxy{p.config().name});
      log_.info("proxy " + p.config().name + " taken out by a new configuration");
      gone.push_back(std::move(p.service));
    }
    proxies_ = std::move(kept);
    for (ProxyConfig& config : added) {
      proxies_.emplace_back(std::make_shared<Service>(std::move(config), reactors_.size()));
      if (live_ != nullptr) register_(*live_, proxies_.back());
      if (started_) watchHealth(proxies_.back());
    }
    publishServices();
    publish();
    return gone;
  }

  void watchHealth(const Proxy& p) {
    if (p.config().healthCheck.type == "tcp") tasks_.spawn(strand_, healthCheck(p.service));
  }

  // The services in force, in the configuration's order, as the reactors and readers find them.
  void publishServices() {
    std::vector<std::shared_ptr<Service>> services;
    for (const Proxy& p : proxies_) services.push_back(p.service);
    std::lock_guard<std::mutex> hold(servicesMu_);
    services_ = std::move(services);
  }

  asio::awaitable<void> readControl(Control& control) {
    for (;;) {
      auto message = co_await readMessage(control.stream);
      if (!message) {
        if (!tasks_.closing()) log_.warn("lost the control connection: " + message.error().text());
        break;
      }
      control.lastSeen = std::chrono::steady_clock::now();
      if (auto* result = std::get_if<wire::NewProxyResult>(&*message)) {
        Proxy* p = find(result->name);
        if (p == nullptr || p->state == ProxyState::unhealthy) continue;
        if (result->ok) {
          log_.info("proxy " + p->config().name + " runs on remote port " + std::to_string(p->config().remotePort));
          setState(*p, ProxyState::running, "");
          p->retryWait = seconds(0);
          p->refusalLogged = false;
        } else {
          refused(control, *p, result->reason);
        }
        publish();
      } else if (std::holds_alternative<wire::ReqWorkConn>(*message)) {
        // Each work connection on a reactor of its own, with the local connection it leads to.
        if (workConns_.load(std::memory_order_relaxed) < kMaxWorkConns) {
          auto offer = control.streams ? offerCarrier(control.sessionId, control.budget, WorkPlace(workConns_, crowd_))
                                       : offerWorkConn(control.sessionId, WorkPlace(workConns_, crowd_));
          tasks_.spawn(reactors_.next(), std::move(offer), {}, control.idleWork);
        }
      } else if (!std::holds_alternative<wire::Pong>(*message)) {
        log_.warn("protocol error from the server (unexpected message)");
        break;
      }
    }
    stopControl(control);
  }

  // Logs the first refusal and plans the next try.
  void refused(Control& control, Proxy& p, const std::string& reason) {
    p.retryWait = std::min(p.retryWait == seconds(0) ? kFirstBackoff : p.retryWait * 2, kMaxBackoff);
    if (!p.refusalLogged) {
      log_.error("proxy " + p.config().name + " refused by the server: " + reason + "; trying again in the background");
      p.refusalLogged = true;
    } else {
      log_.debug("proxy " + p.config().name + " refused again: " + reason);
    }
    setState(p, ProxyState::refused, reason);
    p.retryAt = std::chrono::steady_clock::now() + p.retryWait;
    control.retry.cancel();  // the retry task sleeps until the earliest try
  }

  // Offers each refused proxy again when its time comes; the answer comes to readControl. The
  // proxy shows as refused, with the reason, until a try succeeds.
  asio::awaitable<void> retryRefused(Control& control) {
    using clock = std::chrono::steady_clock;
    while (!control.ended) {
      auto next = clock::time_point::max();
      for (Proxy& p : proxies_) {
        if (p.state != ProxyState::refused) continue;
        if (p.retryAt <= clock::now()) {
          p.retryAt = clock::time_point::max();  // until the answer
          control.queue.push(wire::NewProxy{p.config().name, static_cast<std::uint16_t>(p.config().remotePort)});
        }
        next = std::min(next, p.retryAt);
      }
      control.retry.expires_at(next);
      co_await control.retry.async_wait(use);
    }
  }

  void stopControl(Control& control) {
    control.ended = true;
    control.queue.close();
    control.beat.cancel();
    control.retry.cancel();
    closeSocket(control.stream.socket());
  }

  asio::awaitable<void> heartbeat(Control& control) {
    const seconds interval{config_.heartbeatInterval};
    const seconds timeout{config_.heartbeatTimeout};
    while (!control.ended) {
      control.beat.expires_after(interval);
      co_await control.beat.async_wait(use);
      if (control.ended) break;
      if (std::chrono::steady_clock::now() - control.lastSeen >= timeout) {
        log_.warn("no answer from the server for " + std::to_string(timeout.count()) + "s: reconnecting");
        stopControl(control);
        break;
      }
      ++control.seq;
      wire::Proof proof{};
      if (config_.auth.heartBeats) proof = wire::pingProof(config_.auth.token, control.nonce, control.sessionId, control.seq);
      if (!control.queue.push(wire::Ping{control.seq, proof})) stopControl(control);
    }
  }

  // On the reactor it was spawned on, start to end; it touches nothing of the control strand's.
  // Dials, proves the session, and waits (idle in the server's pool) until a user arrives; the
  // relay then goes on in a task of its own, which the loss of the session does not end.
  asio::awaitable<void> offerWorkConn(std::string sessionId, WorkPlace place) {
    auto self = shared_from_this();
    const auto reactor = co_await asio::this_coro::executor;
    auto stream = std::make_unique<TlsStream>(tcp::socket(reactor));
    auto proxy = co_await startedWorkConn(*stream, sessionId);
    if (!proxy) {
      log_.debug("work connection ended: " + proxy.error().text());
      co_return;
    }
    tasks_.spawn(reactor, serveWorkConn(std::move(stream), *proxy, std::move(place)));
  }

  // Dialled, and offered to the session with its proof.
  asio::awaitable<Result<void>> offeredWorkConn(TlsStream& stream, const std::string& sessionId) {
    if (auto r = co_await dialServer(stream); !r) co_return fail(r.error());
    Deadline deadline(stream.executor(), seconds(config_.dialTimeout), stream.socket());
    auto challenge = co_await readMessage(stream);
    if (!challenge) co_return fail(challenge.error());
    auto* c = std::get_if<wire::Challenge>(&*challenge);
    if (c == nullptr) co_return failPlain("protocol error (no challenge)");
    wire::Proof proof{};
    if (config_.auth.newWorkConns) proof = wire::workConnProof(config_.auth.token, c->nonce, sessionId);
    const wire::Message offer = wire::NewWorkConn{sessionId, proof};
    if (auto r = co_await writeMessage(stream, offer); !r) co_return fail(r.error());
    co_return Result<void>{};
  }

  asio::awaitable<Result<std::shared_ptr<Service>>> startedWorkConn(TlsStream& stream, const std::string& sessionId) {
    if (auto r = co_await offeredWorkConn(stream, sessionId); !r) co_return fail(r.error());
    auto start = co_await readMessage(stream);
    if (!start) co_return fail(start.error());
    auto* s = std::get_if<wire::StartWorkConn>(&*start);
    if (s == nullptr) co_return failPlain("protocol error (no start)");
    std::shared_ptr<Service> service = runningProxy(s->proxyName);
    if (!service) co_return failPlain("no running proxy " + s->proxyName);
    co_return service;
  }

  // The local connection a started work connection leads to, relayed on the same reactor.
  asio::awaitable<void> serveWorkConn(std::unique_ptr<TlsStream> stream, std::shared_ptr<Service> target,
                                      [[maybe_unused]] WorkPlace place) {
    auto self = shared_from_this();
    tcp::socket local(stream->executor());
    Result<void> dialed = co_await dialLocal(local, target->config);
    if (!dialed) {
      log_.warn("proxy " + target->config.name + ": " + dialed.error().text());
      co_return;
    }
    auto cut = target->cuts.enter(stream->executor(), [&local, &tunnel = stream->socket()] {
      cutSocket(local);
      closeSocket(tunnel);
    });
    if (!cut) co_return;  // the service was taken away meanwhile
    engines::TrafficCell& traffic = trafficOf(stream->executor(), *target);
    const engines::OpenTraffic open(traffic);
    co_await relay(local, *stream, settings_.idleTimeout, &traffic);
  }

  asio::awaitable<Result<void>> dialLocal(tcp::socket& local, const ProxyConfig& target) {
    Deadline deadline(local.get_executor(), kLocalDialTimeout, local);
    co_return co_await connectTo(local, target.localIP, target.localPort);
  }

  // A work connection that carries streams: it lives as long as the server keeps it, beyond the
  // session that asked for it while it still carries streams.
  asio::awaitable<void> offerCarrier(std::string sessionId, std::shared_ptr<wire::StreamBudget> budget, WorkPlace place) {
    auto self = shared_from_this();
    const auto reactor = co_await asio::this_coro::executor;
    auto stream = std::make_shared<TlsStream>(tcp::socket(reactor));
    if (auto r = co_await offeredWorkConn(*stream, sessionId); !r) {
      log_.debug("carrier ended: " + r.error().text());
      co_return;
    }
    auto carrier = std::make_shared<Carrier>(stream, tasks_, Carrier::Limits{settings_.idleTimeout, settings_.streamsPerSession, UINT32_MAX, std::move(budget)},
                                             [this](const std::shared_ptr<Carrier>& c, std::uint32_t id,
                                                    const std::string& name) { openLocal(c, id, name); });
    asio::post(strand_, [self, carrier, sessionId] {
      if (self->live_ != nullptr && self->live_->sessionId == sessionId) {
        self->live_->carriers.push_back(carrier);
      } else {
        asio::post(carrier->executor(), [carrier] { carrier->close(); });
      }
    });
    tasks_.spawn(reactor, serveCarrier(carrier, std::move(place)));
  }

  asio::awaitable<void> serveCarrier(std::shared_ptr<Carrier> carrier, [[maybe_unused]] WorkPlace place) {
    auto self = shared_from_this();
    const std::string why = co_await carrier->run();
    if (!carrier->brokeProtocol()) {
      log_.debug("carrier ended: " + why);
      co_return;
    }
    asio::post(strand_, [self, why] {
      if (self->carrierFaults_.begins()) {
        self->log_.warn("carrier ended: " + why + " (said once while such ends go on)");
      } else {
        self->log_.debug("carrier ended: " + why);
      }
    });
  }

  // On the carrier's reactor: a stream the server opened leads to its proxy's local service.
  void openLocal(const std::shared_ptr<Carrier>& carrier, std::uint32_t id, const std::string& proxyName) {
    std::shared_ptr<Service> target = runningProxy(proxyName);
    // The carrier bounds its streams (by the session's budget); they are not work connections.
    if (!target || !tasks_.spawn(carrier->executor(), serveStream(carrier, id, target, crowd_.enter()))) {
      carrier->refuse(id);
    }
  }

  asio::awaitable<void> serveStream(std::shared_ptr<Carrier> carrier, std::uint32_t id, std::shared_ptr<Service> target,
                                    detail::Crowd::Place place) {
    auto self = shared_from_this();
    tcp::socket local(carrier->executor());
    if (auto dialed = co_await dialLocal(local, target->config); !dialed) {
      log_.warn("proxy " + target->config.name + ": " + dialed.error().text());
      carrier->refuse(id);
      co_return;
    }
    auto cut = target->cuts.enter(carrier->executor(), [weak = std::weak_ptr<Carrier>(carrier), id] {
      if (auto c = weak.lock()) c->refuse(id);
    });
    if (!cut) {  // the service was taken away meanwhile
      carrier->refuse(id);
      co_return;
    }
    engines::TrafficCell& traffic = trafficOf(carrier->executor(), *target);
    carrier->attach(id, std::move(local),
                    std::shared_ptr<StreamHold>(new StreamHold{target, std::move(place), engines::OpenTraffic(traffic), std::move(*cut)}),
                    traffic);
  }

  // The cell of a service's counts on the reactor of `executor`, which its thread alone writes.
  engines::TrafficCell& trafficOf(const asio::any_io_executor& executor, Service& target) {
    return target.traffic.cell(reactors_.indexOf(executor), 0);
  }

  // From any reactor: the service of that name in force, while it runs.
  std::shared_ptr<Service> runningProxy(const std::string& name) const {
    std::lock_guard<std::mutex> hold(servicesMu_);
    for (const auto& service : services_) {
      if (service->config.name == name) return service->running.load(std::memory_order_acquire) ? service : nullptr;
    }
    return nullptr;
  }

  Proxy* proxyOf(const Service& service) {
    for (Proxy& p : proxies_) {
      if (p.service.get() == &service) return &p;
    }
    return nullptr;
  }

  // Ends once its service is taken away.
  asio::awaitable<void> healthCheck(std::shared_ptr<Service> service) {
    auto self = shared_from_this();
    const HealthCheckConfig& check = service->config.healthCheck;
    while (co_await pause(strand_, seconds(check.intervalSeconds))) {
      Result<void> probe = failPlain("");
      {
        tcp::socket socket(strand_);
        Deadline deadline(strand_, seconds(check.timeoutSeconds), socket);
        probe = co_await connectTo(socket, service->config.localIP, service->config.localPort);
      }
      if (tasks_.closing()) break;
      Proxy* found = proxyOf(*service);
      if (found == nullptr) break;
      Proxy& p = *found;
      if (probe) {
        p.failures = 0;
        if (!p.healthy) {
          p.healthy = true;
          log_.info("health check of proxy " + p.config().name + " passes again: putting it back");
          setState(p, ProxyState::pending, "");
          if (live_) register_(*live_, p);
          publish();
        }
      } else if (++p.failures >= check.maxFailed && p.healthy) {
        p.healthy = false;
        log_.warn("health check of proxy " + p.config().name + " failed: taking it out (" + probe.error().text() + ")");
        if (live_) live_->queue.push(wire::CloseProxy{p.config().name});
        setState(p, ProxyState::unhealthy, probe.error().text());
        publish();
      }
    }
  }

  void setState(Proxy& p, ProxyState state, std::string reason) {
    p.state = state;
    p.reason = std::move(reason);
    p.service->running.store(state == ProxyState::running, std::memory_order_release);
  }

  // Copies what status() shows; called on the strand after every change.
  void publish() {
    ClientStatus next;
    next.loggedIn = live_ != nullptr;
    next.stopped = stopped_;
    next.lastError = lastError_;
    if (next.loggedIn) next.loggedInAt = loggedInAt_;
    for (const Proxy& p : proxies_) next.proxies.push_back({p.config().name, stateName(p.state), p.reason});
    std::lock_guard<std::mutex> hold(statusMu_);
    status_ = std::move(next);
  }

  Reactors reactors_;  // first: every socket and timer belongs to one of its io_contexts
  // Login, control connection, proxies' states and health checks, on reactor 0. Work connections
  // run on their own reactors.
  Strand strand_;
  ClientConfig config_;
  EngineSettings settings_;
  net::TlsContext tls_;
  const std::string clientId_;
  EngineLog log_;
  detail::Crowd crowd_{kCrowd, engines::returnFreeMemory};  // before the tasks, whose places it counts
  TaskGroup tasks_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  // Used on the strand only; a new configuration's services take their place there.
  std::vector<Proxy> proxies_;
  Control* live_ = nullptr;
  std::chrono::system_clock::time_point loggedInAt_{};
  TaskGroup::Scope sessions_ = 0;  // the scope of the latest session's work connections
  std::string lastError_;
  bool stopped_ = false;

  std::atomic<std::size_t> workConns_{0};  // open, idle or relaying, on every reactor
  net::Episode carrierFaults_;             // on the strand: carriers ended by a protocol error
  mutable std::mutex servicesMu_;
  std::vector<std::shared_ptr<Service>> services_;  // proxies_'s, for the reactors and readers

  mutable std::mutex statusMu_;
  ClientStatus status_;
};

Result<Client> Client::create(ClientConfig config, std::vector<ProxyConfig> proxies,
                              EngineSettings settings) {
  for (const ProxyConfig& p : proxies) {
    if (p.type != "tcp") return failPlain("proxy " + p.name + ": type must be tcp");
  }
  auto tls = clientTLS(config.tls);
  if (!tls) return fail(tls.error());
  return Client(std::make_shared<ClientImpl>(std::move(config), std::move(proxies), settings, std::move(*tls)));
}

Client::Client(std::shared_ptr<ClientImpl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Client::~Client() {
  if (impl_) impl_->close();
}

void Client::start() { impl_->start(); }
void Client::close() { impl_->close(); }
ClientStatus Client::status() const { return impl_->status(); }
std::vector<ServiceTraffic> Client::traffic() const { return impl_->traffic(); }
std::uint64_t Client::changeServices(std::vector<ProxyConfig> proxies) { return impl_->changeServices(std::move(proxies)); }

void Client::setLogLevel(const LogConfig& log) { impl_->setLogLevel(log.level); }

}  // namespace tavrin::forward
