#include "engines/forward/server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>

#include "core/tokens.hpp"
#include "engines/common/free_memory.hpp"
#include "engines/common/log.hpp"
#include "engines/common/reactors.hpp"
#include "engines/common/task_group.hpp"
#include "engines/common/traffic.hpp"
#include "engines/common/tls_stream.hpp"
#include "engines/forward/detail/asio.hpp"
#include "engines/forward/detail/carrier.hpp"
#include "engines/forward/detail/crowd.hpp"
#include "engines/forward/detail/cut_list.hpp"
#include "engines/forward/detail/greeting_limit.hpp"
#include "engines/forward/detail/message_io.hpp"
#include "engines/forward/detail/relay.hpp"
#include "engines/forward/detail/timers.hpp"
#include "engines/forward/tls.hpp"
#include "engines/forward/wire/proof.hpp"
#include "engines/forward/wire/streams.hpp"
#include "net/accept_loop.hpp"
#include "net/episode.hpp"
#include "net/listen.hpp"

namespace tavrin::forward {

using namespace detail;
using std::chrono::seconds;

namespace {

// A connection has this long for its TLS handshake and first message; how many may be in that
// phase at once is the GreetingLimit's to say.
constexpr seconds kGreetingTimeout{10};
constexpr std::size_t kMaxSessions = 256;
constexpr std::size_t kMaxProxiesPerSession = 64;
// Rows of counts by proxy name: every name registered at once fits; the names no longer
// registered make room when they would not.
constexpr std::size_t kMaxServiceRows = kMaxSessions * kMaxProxiesPerSession;
constexpr std::size_t kMaxUsersPerProxy = 1024;  // open user connections on one remote port
constexpr std::size_t kMaxWaitingUsers = 256;    // per session, waiting for a work connection
constexpr std::size_t kMaxRequested = 1024;      // work connections asked for and not yet come
// A work connection asked for and not come within this long is taken as lost (a flood, a network
// fault, a client that was reconnecting), and asked for again if it is still needed. A healthy
// client answers in well under a second even through its proxy; the limit is half the default
// userConnTimeout, so a user who waits for a lost one still gets the second.
constexpr seconds kWorkConnDeadline{5};
// User connections at once that make a crowd, whose memory goes back to the system once it has
// gone: a few hundred KiB each while they move bytes, up to a stream's window each when their
// readers are stuck.
constexpr std::size_t kCrowd = 64;

std::string peerOf(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "unknown peer";
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

Result<tcp::acceptor> listen(const Strand& strand, const std::string& address, int port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return failPlain("bad address " + address);
  return net::listenOn(strand, tcp::endpoint(ip, static_cast<unsigned short>(port)));
}

// The count of open user connections on one remote port: taken on the control strand when a
// user is accepted, given back wherever the connection's reactor ends it. A port's count is also
// the server's (`whole`).
struct UserCount {
  UserCount() = default;
  explicit UserCount(std::shared_ptr<UserCount> w) : whole(std::move(w)) {}
  std::atomic<std::size_t> open{0};
  const std::shared_ptr<UserCount> whole;
};

// One place of that count, held for the life of the user connection (also by a task that never
// got to run).
class UserPlace {
 public:
  explicit UserPlace(std::shared_ptr<UserCount> count) : count_(std::move(count)) {
    for (UserCount* c = count_.get(); c != nullptr; c = c->whole.get()) ++c->open;
  }
  UserPlace(UserPlace&&) noexcept = default;
  UserPlace& operator=(UserPlace&&) = delete;
  ~UserPlace() {
    for (UserCount* c = count_.get(); c != nullptr; c = c->whole.get()) --c->open;
  }

 private:
  std::shared_ptr<UserCount> count_;
};

}  // namespace

struct Session;
using Carrier = detail::Carrier;
using Hold = Carrier::Hold;

// A user connection waiting for a work connection of its session, in the session's list while it
// lives (also when its wait ends by the engine's close).
struct Waiter {
  Waiter(const Strand& strand, std::weak_ptr<Session> s) : timer(strand), session(std::move(s)) {}
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  asio::steady_timer timer;
  std::shared_ptr<TlsStream> work;
  std::shared_ptr<Carrier> carrier;  // with streams: the one that came
  std::weak_ptr<Session> session;
};

// The counts of one proxy name, kept while the server runs, through its client's comings and
// goings: written by the reactors that relay its users, read by any thread. The relay and the
// carrier count as the client does, "up" towards the plain socket, which here is the user's.
struct ServiceRow {
  ServiceRow(std::string n, std::size_t reactors) : name(std::move(n)), traffic(1, reactors) {}
  const std::string name;
  std::atomic<int> remotePort{0};  // where it was last registered
  engines::TrafficTable traffic;
};

struct Proxy {
  Proxy(std::string n, int p, tcp::acceptor a, std::shared_ptr<UserCount> serverUsers, std::shared_ptr<ServiceRow> r)
      : name(std::move(n)), port(p), acceptor(std::move(a)), users(std::make_shared<UserCount>(std::move(serverUsers))),
        row(std::move(r)) {}
  std::string name;
  int port;
  tcp::acceptor acceptor;
  std::shared_ptr<UserCount> users;
  std::shared_ptr<ServiceRow> row;
  CutList cuts;  // its user connections joined to the client
};

// A stream's hold on the server: the places it had, its row's open count, and its place among its
// port's connections.
struct StreamCut {
  StreamCut(Carrier::Hold p, std::shared_ptr<ServiceRow> r, engines::TrafficCell& cell)
      : places(std::move(p)), row(std::move(r)), open(cell) {}
  Carrier::Hold places;
  std::shared_ptr<ServiceRow> row;  // before the count in it
  engines::OpenTraffic open;
  std::optional<CutList::Place> cut;
};

// One logged-in client and everything it holds on the server.
struct Session : std::enable_shared_from_this<Session> {
  Session(const Strand& strand, TlsStream& s) : stream(s), queue(strand), watch(strand), requestWatch(strand) {}
  std::string id;
  std::string user;
  std::string peer;
  std::string addressGroup;  // where its work connections will come from
  std::chrono::system_clock::time_point loggedInAt;
  wire::Nonce nonce{};
  TlsStream& stream;
  MessageQueue queue;
  asio::steady_timer watch;  // heartbeat watchdog
  std::chrono::steady_clock::time_point lastSeen;
  std::uint64_t lastSeq = 0;
  bool ended = false;
  std::size_t poolTarget = 0;
  // The deadline of each work connection asked for and not yet come, oldest first.
  std::deque<std::chrono::steady_clock::time_point> requested;
  asio::steady_timer requestWatch;
  bool missingLogged = false;  // since the last work connection came
  std::deque<std::shared_ptr<TlsStream>> idle;
  // Both sides carry streams: user connections share the carriers instead of taking the pool's.
  bool streams = false;
  std::vector<std::shared_ptr<Carrier>> carriers;
  std::vector<std::shared_ptr<Carrier>> spent;  // out of ids: no new user, and one in its place
  std::shared_ptr<UserCount> openStreams = std::make_shared<UserCount>();
  std::shared_ptr<wire::StreamBudget> budget;  // both sides grow windows: what its streams may hold here
  net::Episode fullEpisode;  // users closed because the session was full
  std::deque<Waiter*> waiting;
  std::map<std::string, std::shared_ptr<Proxy>> proxies;
};

Waiter::~Waiter() {
  if (auto s = session.lock()) std::erase(s->waiting, this);
}

class ServerImpl : public std::enable_shared_from_this<ServerImpl> {
 public:
  void setLogLevel(const std::string& level) { log_.setThreshold(parseLevel(level).value_or(Level::info)); }
  ServerImpl(ServerConfig config, EngineSettings settings, net::TlsContext tls)
      : reactors_(reactorCount(settings)), strand_(reactors_.executor(0)), config_(std::move(config)), settings_(settings), tls_(std::move(tls)),
        log_(parseLevel(config_.log.level).value_or(Level::info), "forward server") {}

  Result<void> start() {
    if (closed_) return failPlain("the server is closed");
    if (started_.exchange(true)) return failPlain("the server is already started");
    auto acceptor = listen(strand_, config_.bindAddr, config_.bindPort);
    if (!acceptor) return fail(acceptor.error());
    reactors_.start();
    boundPort_ = acceptor->local_endpoint().port();
    tasks_.spawn(strand_, acceptControl(std::move(*acceptor)));
    return {};
  }

  // Every task, wherever it waits, ends by the task group's cancellation.
  void close() {
    if (closed_.exchange(true)) return;
    tasks_.closeAndWait();
    reactors_.stop();
  }

  int boundPort() const { return boundPort_; }

  std::size_t openUsers() const { return users_->open.load(std::memory_order_relaxed); }

  ServerStatus status() const {
    std::lock_guard hold(statusMu_);
    return status_;
  }

  std::vector<ServiceTraffic> traffic() const {
    std::vector<ServiceTraffic> rows;
    std::lock_guard hold(rowsMu_);
    for (const auto& [name, row] : rows_) {
      engines::TrafficTotals t = row->traffic.sum(0);
      // A stream or relay counts what it reads from its socket as "down" and what it delivers as
      // "up", as the client's side does; here that socket is the user's, so the row's are swapped.
      std::swap(t.up, t.down);
      rows.push_back({t, name, row->remotePort.load(std::memory_order_relaxed)});
    }
    return rows;
  }

  // Not on a reactor. Remote ports the new ranges no longer admit are closed and their user
  // connections cut (their count is returned); the others run on.
  std::uint64_t allowPorts(std::vector<PortRange> ports) {
    std::vector<std::shared_ptr<Proxy>> closed;
    if (started_ && !closed_) {
      std::promise<std::vector<std::shared_ptr<Proxy>>> done;
      auto future = done.get_future();
      asio::post(strand_, [this, &done, &ports] { done.set_value(closeDisallowed(std::move(ports))); });
      closed = future.get();
    } else {
      config_.allowPorts = std::move(ports);
    }
    std::uint64_t cut = 0;
    for (const auto& proxy : closed) {
      cut += proxy->users->open.load(std::memory_order_relaxed);  // those still waiting for a work connection among them
      proxy->cuts.cutAll();
    }
    return cut;
  }

 private:
  // On the strand. The client hears the refusal as it would at registration, and offers the proxy
  // again in the background.
  std::vector<std::shared_ptr<Proxy>> closeDisallowed(std::vector<PortRange> ports) {
    config_.allowPorts = std::move(ports);
    std::vector<std::shared_ptr<Proxy>> closed;
    for (auto& [id, session] : sessions_) {
      for (auto it = session->proxies.begin(); it != session->proxies.end();) {
        const std::shared_ptr<Proxy> proxy = it->second;
        if (config_.portAllowed(proxy->port)) {
          ++it;
          continue;
        }
        const std::string port = std::to_string(proxy->port);
        log_.info("proxy " + proxy->name + " of " + describeSession(*session) + " closed: port " + port + " is no longer allowed");
        closeProxy(*proxy);
        session->queue.push(wire::NewProxyResult{proxy->name, false, "port " + port + " is not allowed"});
        closed.push_back(proxy);
        it = session->proxies.erase(it);
      }
    }
    return closed;
  }

  asio::awaitable<void> acceptControl(tcp::acceptor acceptor) {
    auto self = shared_from_this();
    log_.info("listening on " + config_.bindAddr + ":" + std::to_string(boundPort_) + " with " +
              std::to_string(reactors_.size()) + " reactor(s)");
    net::AcceptLoop loop;
    // Each connection gets a reactor of its own; only its greeting's place is kept here.
    loop.placeNext = [this] { return reactors_.next(); };
    loop.take = [this](net::Accepted accepted) {
      auto place = greeting_.enter(accepted.source, outstandingFrom(accepted.source));
      if (!place) return true;  // the socket closes as it goes
      tuneSocket(accepted.socket);
      const auto reactor = accepted.socket.get_executor();
      if (!tasks_.spawn(reactor, greet(std::move(accepted.socket), *place))) greeting_.leave(*place);
      return true;
    };
    loop.say = [this](const boost::system::error_code& ec, bool retrying) {
      log_.warn(net::acceptFailureNote(ec, retrying));
    };
    co_await net::runAcceptLoop(acceptor, std::move(loop));
  }

  // Work connections asked for from clients at this address group and not yet come.
  std::size_t outstandingFrom(const std::string& group) const {
    std::size_t n = 0;
    for (const auto& [id, session] : sessions_) {
      if (session->addressGroup == group) n += session->requested.size();
    }
    return n;
  }

  // On the connection's own reactor: TLS handshake, Challenge, and the first message, which says
  // what the connection is for. A control connection then moves to the control strand; a work
  // connection stays where it is, and so does every user connection joined to it.
  asio::awaitable<void> greet(tcp::socket socket, GreetingLimit::Place place) {
    auto self = shared_from_this();
    const auto reactor = socket.get_executor();
    const std::string peer = peerOf(socket);
    const std::string group = place.group;
    auto stream = std::make_shared<TlsStream>(std::move(socket));
    wire::Nonce nonce = wire::freshNonce();
    Result<wire::Message> first = failPlain("");
    {
      Deadline deadline(reactor, kGreetingTimeout, stream->socket());
      boost::system::error_code ec = asio::error::no_memory;
      if (stream->startTls(tls_.get(), TlsStream::Side::server)) ec = co_await stream->handshake();
      if (!ec) {
        const wire::Message challenge = wire::Challenge{wire::kVersion, nonce};
        if (co_await writeMessage(*stream, challenge)) first = co_await readMessage(*stream);
      } else {
        first = failPlain("TLS handshake: " + describe(ec));
      }
      asio::post(strand_, [self, place] { self->greeting_.leave(place); });
    }
    if (!first) {
      log_.debug("connection from " + peer + " dropped: " + first.error().text());
      co_return;
    }
    if (auto* login = std::get_if<wire::Login>(&*first)) {
      if (moveToReactor(stream->socket(), strand_)) co_return;
      tasks_.spawn(strand_, serveControl(std::move(stream), peer, group, nonce, std::move(*login)));
    } else if (auto* work = std::get_if<wire::NewWorkConn>(&*first)) {
      asio::post(strand_, [self, stream = std::move(stream), peer, nonce, work = std::move(*work)] {
        self->admitWorkConn(stream, peer, nonce, work);
      });
    } else {
      asio::post(strand_, [self, peer] { self->refused("connection from " + peer + " dropped: protocol error (unexpected first message)"); });
    }
  }

  asio::awaitable<void> serveControl(std::shared_ptr<TlsStream> control, std::string peer, std::string group,
                                     wire::Nonce nonce, wire::Login login) {
    auto self = shared_from_this();
    TlsStream& stream = *control;
    if (!wire::sameProof(login.proof, wire::loginProof(config_.auth.token, nonce, login.user, login.clientId))) {
      // The peer hears only that it failed; the log says why.
      loginRefused("login from " + peer + " refused: wrong token");
      const wire::Message refusal = wire::LoginResult{false, "", "authentication failed"};
      co_await writeMessage(stream, refusal);
      co_return;
    }
    if (sessions_.size() >= kMaxSessions) {
      loginRefused("login from " + peer + " refused: too many clients");
      const wire::Message refusal = wire::LoginResult{false, "", "too many clients"};
      co_await writeMessage(stream, refusal);
      co_return;
    }
    auto session = std::make_shared<Session>(strand_, stream);
    session->id = tokenHex(16);
    session->user = login.user;
    session->peer = peer;
    session->addressGroup = group;
    session->nonce = nonce;
    session->lastSeen = std::chrono::steady_clock::now();
    session->poolTarget = std::min<std::size_t>(login.poolCount, static_cast<std::size_t>(config_.maxPoolCount));
    session->streams = settings_.streams && wire::namesFeature(login.clientId, wire::kStreamsFeature);
    const bool windows = session->streams && wire::namesFeature(login.clientId, wire::kGrowingWindowsFeature);
    if (windows) session->budget = std::make_shared<wire::StreamBudget>(settings_.streamBudget);
    const wire::Message welcome = wire::LoginResult{true, session->id, wire::streamFeatures(session->streams, windows)};
    if (!co_await writeMessage(stream, welcome)) co_return;
    session->loggedInAt = std::chrono::system_clock::now();
    sessions_[session->id] = session;
    publishStatus();
    log_.info("client " + describeSession(*session) + " logged in");
    topUp(*session);

    // Stopping the engine may end these by an exception: what the session holds goes all the same.
    std::exception_ptr stopped;
    try {
      using namespace asio::experimental::awaitable_operators;
      co_await (readControl(session) && session->queue.run(stream) && watchdog(session) && expireRequests(session));
    } catch (...) {
      stopped = std::current_exception();
    }
    endSession(*session);
    if (stopped) std::rethrow_exception(stopped);
    log_.info("client " + describeSession(*session) + " is gone");
  }

  void loginRefused(const std::string& line) {
    refused(line);
    lastLoginFailure_ = line;
    publishStatus();
  }

  // On the strand: what status() shows, after every change of it.
  void publishStatus() {
    ServerStatus next;
    for (const auto& [id, session] : sessions_) next.clients.push_back({session->user, session->peer, session->loggedInAt});
    std::ranges::sort(next.clients, {}, &ClientSession::loggedInAt);
    next.lastLoginFailure = lastLoginFailure_;
    std::lock_guard hold(statusMu_);
    status_ = std::move(next);
  }

  // On the strand: the row of a name being registered on `port`.
  std::shared_ptr<ServiceRow> rowFor(const std::string& name, int port) {
    std::lock_guard hold(rowsMu_);
    auto it = rows_.find(name);
    if (it == rows_.end()) {
      if (rows_.size() >= kMaxServiceRows) std::erase_if(rows_, [this](const auto& entry) { return !names_.contains(entry.first); });
      it = rows_.emplace(name, std::make_shared<ServiceRow>(name, reactors_.size())).first;
    }
    it->second->remotePort.store(port, std::memory_order_relaxed);
    return it->second;
  }

  // On the strand. A peer that keeps trying with a wrong token (or a flood of strangers) costs one
  // warning per run of refusals, not one per attempt; the rest are there at debug level.
  void refused(const std::string& line) {
    if (refusals_.begins()) {
      log_.warn(line + " (further refusals said once while they go on)");
    } else {
      log_.debug(line);
    }
  }

  std::string describeSession(const Session& s) const {
    return (s.user.empty() ? std::string("(no user)") : s.user) + " from " + s.peer;
  }

  asio::awaitable<void> readControl(std::shared_ptr<Session> s) {
    for (;;) {
      auto message = co_await readMessage(s->stream);
      if (!message) {
        log_.debug("control connection of " + describeSession(*s) + " ended: " + message.error().text());
        break;
      }
      s->lastSeen = std::chrono::steady_clock::now();
      if (!handleControl(*s, *message)) break;
    }
    stopSession(*s);
  }

  // False ends the session.
  bool handleControl(Session& s, const wire::Message& message) {
    if (auto* ping = std::get_if<wire::Ping>(&message)) {
      if (config_.auth.heartBeats) {
        // A growing sequence and a proof bound to it: a recorded Ping cannot be sent again.
        if (ping->seq <= s.lastSeq ||
            !wire::sameProof(ping->proof, wire::pingProof(config_.auth.token, s.nonce, s.id, ping->seq))) {
          log_.warn("client " + describeSession(s) + " dropped: heartbeat without a valid proof");
          return false;
        }
      }
      s.lastSeq = ping->seq;
      return s.queue.push(wire::Pong{ping->seq});
    }
    if (auto* add = std::get_if<wire::NewProxy>(&message)) {
      return s.queue.push(openProxy(s, *add));
    }
    if (auto* remove = std::get_if<wire::CloseProxy>(&message)) {
      if (auto it = s.proxies.find(remove->name); it != s.proxies.end()) {
        log_.info("proxy " + remove->name + " taken out by its client; port " + std::to_string(it->second->port) + " closed");
        closeProxy(*it->second);
        s.proxies.erase(it);
      }
      return true;
    }
    log_.warn("client " + describeSession(s) + " dropped: protocol error (unexpected message)");
    return false;
  }

  wire::NewProxyResult openProxy(Session& s, const wire::NewProxy& add) {
    const std::string port = std::to_string(add.remotePort);
    auto refuse = [&](const std::string& reason) {
      log_.warn("proxy " + add.name + " of " + describeSession(s) + " refused: " + reason);
      return wire::NewProxyResult{add.name, false, reason};
    };
    if (add.name.empty()) return refuse("the proxy has no name");
    if (s.proxies.size() >= kMaxProxiesPerSession) return refuse("too many proxies");
    if (names_.contains(add.name)) return refuse("proxy name " + add.name + " is already in use");
    if (add.remotePort == 0 || !config_.portAllowed(add.remotePort)) return refuse("port " + port + " is not allowed");
    if (ports_.contains(add.remotePort)) return refuse("port " + port + " is already in use by another proxy");
    auto acceptor = listen(strand_, config_.proxyBindAddr, add.remotePort);
    if (!acceptor) return refuse("port " + port + " cannot be opened: " + acceptor.error().text());
    auto proxy = std::make_shared<Proxy>(add.name, add.remotePort, std::move(*acceptor), users_, rowFor(add.name, add.remotePort));
    s.proxies[add.name] = proxy;
    names_.insert(add.name);
    ports_.insert(add.remotePort);
    tasks_.spawn(strand_, acceptUsers(s.weak_from_this(), proxy));
    log_.info("proxy " + add.name + " of " + describeSession(s) + " listens on " + config_.proxyBindAddr + ":" + port);
    return {add.name, true, ""};
  }

  void closeProxy(Proxy& proxy) {
    boost::system::error_code ignored;
    proxy.acceptor.close(ignored);
    names_.erase(proxy.name);
    ports_.erase(proxy.port);
  }

  // Drops the connection: every task of the session then ends.
  void stopSession(Session& s) {
    s.ended = true;
    s.queue.close();
    s.watch.cancel();
    s.requestWatch.cancel();
    closeSocket(s.stream.socket());
  }

  // What a lost client leaves behind goes with it: its ports, pool and waiting users.
  void endSession(Session& s) {
    sessions_.erase(s.id);
    publishStatus();
    for (auto& [name, proxy] : s.proxies) closeProxy(*proxy);
    s.proxies.clear();
    for (auto& work : s.idle) closeSocket(work->socket());
    s.idle.clear();
    // A session lost to a silent link leaves its carriers silent too: their users are cut now, not
    // after the idle limit.
    for (auto* list : {&s.carriers, &s.spent}) {
      for (auto& carrier : *list) asio::post(carrier->executor(), [carrier] { carrier->close(); });
      list->clear();
    }
    for (Waiter* w : s.waiting) w->timer.cancel();
    s.waiting.clear();
  }

  asio::awaitable<void> watchdog(std::shared_ptr<Session> s) {
    const seconds timeout{config_.heartbeatTimeout};
    while (!s->ended) {
      auto due = s->lastSeen + timeout;
      if (std::chrono::steady_clock::now() >= due) {
        log_.warn("client " + describeSession(*s) + " dropped: no heartbeat for " + std::to_string(timeout.count()) + "s");
        stopSession(*s);
        break;
      }
      s->watch.expires_at(due);
      co_await s->watch.async_wait(use);
    }
  }

  // Asks for work connections until the pool plus what is asked for covers the pool size and
  // every waiting user.
  void topUp(Session& s) {
    const bool watching = !s.requested.empty();
    const std::size_t have = s.streams ? s.carriers.size() : s.idle.size();
    const std::size_t want = s.streams ? carrierTarget() : s.poolTarget + s.waiting.size();
    while (have + s.requested.size() < want && s.requested.size() < kMaxRequested) {
      if (!s.queue.push(wire::ReqWorkConn{})) return;
      s.requested.push_back(std::chrono::steady_clock::now() + kWorkConnDeadline);
    }
    if (!watching && !s.requested.empty()) s.requestWatch.cancel();  // the watch sleeps until the first deadline
  }

  // With streams, one carrier per reactor: each reactor relays the users of its own carrier.
  std::size_t carrierTarget() const { return std::max<std::size_t>(1, reactors_.size()); }

  // Forgets the requests whose deadline passed and asks again for what is still needed. Without
  // this, lost work connections would stay counted, the server would stop asking, and every user
  // would wait out its userConnTimeout until the client was restarted.
  asio::awaitable<void> expireRequests(std::shared_ptr<Session> s) {
    while (!s->ended) {
      const auto now = std::chrono::steady_clock::now();
      std::size_t lost = 0;
      while (!s->requested.empty() && s->requested.front() <= now) {
        s->requested.pop_front();
        ++lost;
      }
      if (lost > 0) {
        if (!s->missingLogged) {
          log_.warn(std::to_string(lost) + " work connection(s) asked of " + describeSession(*s) +
                    " did not come within " + std::to_string(kWorkConnDeadline.count()) + "s: asking again");
          s->missingLogged = true;
        }
        topUp(*s);
      }
      s->requestWatch.expires_at(s->requested.empty() ? asio::steady_timer::time_point::max() : s->requested.front());
      co_await s->requestWatch.async_wait(use);
    }
  }

  // On the control strand; the work connection stays on its own reactor.
  void admitWorkConn(const std::shared_ptr<TlsStream>& stream, const std::string& peer, const wire::Nonce& nonce,
                     const wire::NewWorkConn& work) {
    if (tasks_.closing()) return;
    auto it = sessions_.find(work.sessionId);
    if (it == sessions_.end()) {
      refused("work connection from " + peer + " refused: unknown session");
      return;
    }
    Session& s = *it->second;
    if (config_.auth.newWorkConns &&
        !wire::sameProof(work.proof, wire::workConnProof(config_.auth.token, nonce, s.id))) {
      refused("work connection from " + peer + " refused: wrong token");
      return;
    }
    // One that comes after its deadline is still welcome while something waits for it.
    const bool wanted = s.streams ? s.carriers.size() < carrierTarget() : s.idle.size() < s.poolTarget + s.waiting.size();
    if (s.requested.empty() && !wanted) {
      refused("work connection from " + peer + " refused: not asked for");
      return;
    }
    if (!s.requested.empty()) s.requested.pop_front();
    s.missingLogged = false;
    if (s.streams) {
      admitCarrier(s, stream);
      return;
    }
    if (!s.waiting.empty()) {
      Waiter* w = s.waiting.front();
      s.waiting.pop_front();
      w->work = stream;
      w->timer.cancel();
    } else {
      s.idle.push_back(stream);
    }
  }

  // Every user waiting for a carrier takes the one that came.
  void admitCarrier(Session& s, const std::shared_ptr<TlsStream>& stream) {
    auto carrier = std::make_shared<Carrier>(stream, tasks_, Carrier::Limits{settings_.idleTimeout, settings_.streamsPerSession, UINT32_MAX, s.budget});
    s.carriers.push_back(carrier);
    tasks_.spawn(carrier->executor(), serveCarrier(s.weak_from_this(), carrier));
    for (Waiter* w : s.waiting) {
      w->carrier = carrier;
      w->timer.cancel();
    }
    s.waiting.clear();
  }

  // On the carrier's reactor; a lost carrier's streams are reset by now, and another is asked for.
  asio::awaitable<void> serveCarrier(std::weak_ptr<Session> session, std::shared_ptr<Carrier> carrier) {
    auto self = shared_from_this();
    const std::string why = co_await carrier->run();
    asio::post(strand_, [self, session, carrier, why] {
      auto s = session.lock();
      if (!s || s->ended) return;
      std::erase(s->carriers, carrier);
      std::erase(s->spent, carrier);
      const std::string line = "a carrier of " + self->describeSession(*s) + " ended (" + why + "): asking for another";
      if (!carrier->brokeProtocol()) {
        self->log_.info(line);
      } else if (self->carrierFaults_.begins()) {
        self->log_.warn(line + " (said once while such ends go on)");
      } else {
        self->log_.debug(line);
      }
      self->topUp(*s);
    });
  }

  // The open carrier with the fewest streams. One whose stream ids are nearly spent leaves the
  // session's list (it ends by itself once its streams have), and another is asked for.
  std::shared_ptr<Carrier> leastBusy(Session& s) {
    auto out = std::ranges::partition(s.carriers, [](const auto& c) { return !c->spent(); });
    if (!out.empty()) {
      s.spent.insert(s.spent.end(), out.begin(), out.end());
      s.carriers.erase(out.begin(), out.end());
      topUp(s);
    }
    std::shared_ptr<Carrier> best;
    for (const auto& c : s.carriers) {
      if (!c->closed() && (!best || c->streams() < best->streams())) best = c;
    }
    return best;
  }

  // On the control strand, which owns the pool: a user connection is accepted onto the reactor of
  // the work connection it will most likely be joined to, so that it seldom has to move.
  asio::awaitable<void> acceptUsers(std::weak_ptr<Session> session, std::shared_ptr<Proxy> proxy) {
    auto self = shared_from_this();
    net::AcceptLoop loop;
    loop.placeNext = [this, session]() -> asio::any_io_executor {
      if (auto s = session.lock(); s && s->streams) {
        if (auto carrier = leastBusy(*s)) return carrier->executor();
      } else if (s && !s->idle.empty()) {
        return s->idle.front()->executor();
      }
      return strand_;
    };
    loop.take = [this, &session, &proxy](net::Accepted accepted) {
      tuneSocket(accepted.socket);
      joinUser(session, proxy, std::move(accepted.socket), UserPlace(proxy->users));
      return true;
    };
    loop.say = [this, port = proxy->port](const boost::system::error_code& ec, bool retrying) {
      log_.warn("port " + std::to_string(port) + ": " + net::acceptFailureNote(ec, retrying));
    };
    co_await net::runAcceptLoop(proxy->acceptor, std::move(loop));
  }

  // A pooled work connection is taken at once and its replacement asked for at once, ahead of the
  // next user; without one the user waits in its own task.
  void joinUser(const std::weak_ptr<Session>& session, const std::shared_ptr<Proxy>& proxy, tcp::socket user,
                UserPlace place) {
    auto s = session.lock();
    if (!s || s->ended) return;
    if (s->streams) {
      if (full(*s)) {
        if (s->fullEpisode.begins()) {
          const std::size_t room = s->budget ? s->budget->used() : 0;
          log_.warn("client " + describeSession(*s) + " is full, with " +
                    std::to_string(s->openStreams->open.load(std::memory_order_relaxed)) + " open streams holding " +
                    std::to_string(room >> 10) + " KiB of room: further users are closed (said once while it lasts)");
        }
        return;
      }
      Hold hold = std::make_shared<std::tuple<UserPlace, UserPlace, Crowd::Place>>(std::move(place), UserPlace(s->openStreams),
                                                                                 crowd_.enter());
      if (auto carrier = leastBusy(*s)) {
        startStream(proxy, std::move(user), carrier, std::move(hold));
        return;
      }
      if (s->waiting.size() >= kMaxWaitingUsers) return;
      tasks_.spawn(strand_, waitForWork(session, proxy, std::move(user), std::move(hold)));
      return;
    }
    // Each user here takes a work connection of its own; with streams the session's budget bounds them.
    if (proxy->users->open.load(std::memory_order_relaxed) > kMaxUsersPerProxy) return;
    Hold hold = std::make_shared<std::pair<UserPlace, Crowd::Place>>(std::move(place), crowd_.enter());
    if (!s->idle.empty()) {
      auto work = std::move(s->idle.front());
      s->idle.pop_front();
      topUp(*s);
      startRelay(proxy, std::move(user), std::move(work), std::move(hold));
      return;
    }
    if (s->waiting.size() >= kMaxWaitingUsers) return;
    tasks_.spawn(strand_, waitForWork(session, proxy, std::move(user), std::move(hold)));
  }

  // Full: the budget cannot hold another stream's start room, or the safety bound of streams is
  // reached (the only bound with a peer that cannot grow windows). The carrier takes the room when
  // it opens the stream, so a user that passes here in a race with another is still closed there.
  bool full(const Session& s) const {
    return s.openStreams->open.load(std::memory_order_relaxed) >= settings_.streamsPerSession ||
           (s.budget && s.budget->used() + wire::kStreamStartWindow > s.budget->limit());
  }

  // The user connection becomes a stream of the carrier, on the carrier's reactor. A carrier lost
  // just now closes it.
  void startStream(const std::shared_ptr<Proxy>& proxy, tcp::socket user, const std::shared_ptr<Carrier>& carrier,
                   Hold hold) {
    const auto reactor = carrier->executor();
    if (user.get_executor() != reactor && moveToReactor(user, reactor)) return;
    asio::post(reactor, [self = shared_from_this(), reactor, carrier, proxy, user = std::move(user), hold = std::move(hold)]() mutable {
      engines::TrafficCell& traffic = proxy->row->traffic.cell(self->reactors_.indexOf(reactor), 0);
      auto held = std::make_shared<StreamCut>(std::move(hold), proxy->row, traffic);
      auto cut = proxy->cuts.enter(reactor, [weak = std::weak_ptr<Carrier>(carrier), stream = std::weak_ptr<StreamCut>(held)] {
        if (auto c = weak.lock()) c->cut(stream.lock());
      });
      if (!cut) return;  // its port was closed meanwhile: the user connection closes
      held->cut.emplace(std::move(*cut));
      carrier->open(proxy->name, std::move(user), std::move(held), &traffic);
    });
  }

  // The user connection joins the work connection's reactor, where both are relayed.
  void startRelay(const std::shared_ptr<Proxy>& proxy, tcp::socket user, std::shared_ptr<TlsStream> work,
                  Hold place) {
    const auto reactor = work->executor();
    if (user.get_executor() != reactor && moveToReactor(user, reactor)) {
      closeSocket(work->socket());
      return;
    }
    tasks_.spawn(reactor, relayUser(proxy, std::move(user), std::move(work), std::move(place)));
  }

  asio::awaitable<void> relayUser(std::shared_ptr<Proxy> proxy, tcp::socket user, std::shared_ptr<TlsStream> work,
                                  [[maybe_unused]] Hold place) {
    auto self = shared_from_this();
    auto cut = proxy->cuts.enter(work->executor(), [&user, &tunnel = work->socket()] {
      cutSocket(user);
      closeSocket(tunnel);
    });
    if (!cut) co_return;  // its port was closed meanwhile
    engines::TrafficCell& traffic = proxy->row->traffic.cell(reactors_.indexOf(work->executor()), 0);
    const engines::OpenTraffic open(traffic);
    const wire::Message start = wire::StartWorkConn{proxy->name};
    if (co_await writeMessage(*work, start)) co_await relay(user, *work, settings_.idleTimeout, &traffic);
  }

  // Waits, on the control strand, for the next work connection (or carrier) to come within
  // userConnTimeout.
  asio::awaitable<void> waitForWork(std::weak_ptr<Session> session, std::shared_ptr<Proxy> proxy, tcp::socket user,
                                    Hold place) {
    auto self = shared_from_this();
    std::shared_ptr<TlsStream> work;
    std::shared_ptr<Carrier> carrier;
    {
      auto s = session.lock();
      if (!s || s->ended) co_return;
      Waiter waiter(strand_, session);
      waiter.timer.expires_after(seconds(config_.userConnTimeout));
      s->waiting.push_back(&waiter);
      topUp(*s);
      s.reset();  // a waiting user must not keep a lost session alive
      co_await waiter.timer.async_wait(use);
      work = std::move(waiter.work);
      carrier = std::move(waiter.carrier);
    }
    if (carrier) {
      startStream(proxy, std::move(user), carrier, std::move(place));
      co_return;
    }
    if (!work) {
      log_.debug("user connection on port " + std::to_string(proxy->port) + " closed: no work connection");
      co_return;
    }
    startRelay(proxy, std::move(user), std::move(work), std::move(place));
  }

  Reactors reactors_;  // first: every socket and timer belongs to one of its io_contexts
  // Sessions, pools, ports and greeting places, on reactor 0. Connections run on their own
  // reactors and come here only to be pooled or to take from a pool.
  Strand strand_;
  ServerConfig config_;
  EngineSettings settings_;
  net::TlsContext tls_;
  EngineLog log_;
  // Before the sessions and tasks, whose user connections hold places in it.
  Crowd crowd_{kCrowd, engines::returnFreeMemory};
  TaskGroup tasks_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  std::atomic<int> boundPort_{0};
  // Used on the strand only.
  GreetingLimit greeting_;
  net::Episode refusals_;      // logins and work connections refused
  net::Episode carrierFaults_;  // carriers ended by a protocol error
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  const std::shared_ptr<UserCount> users_ = std::make_shared<UserCount>();  // on every port; any thread
  std::set<std::string> names_;
  std::set<int> ports_;
  std::string lastLoginFailure_;
  // Written on the strand, read by any thread.
  mutable std::mutex statusMu_;
  ServerStatus status_;
  mutable std::mutex rowsMu_;
  std::map<std::string, std::shared_ptr<ServiceRow>> rows_;
};

Result<Server> Server::create(ServerConfig config, EngineSettings settings) {
  boost::system::error_code ec;
  for (const std::string& address : {config.bindAddr, config.proxyBindAddr}) {
    asio::ip::make_address(address, ec);
    if (ec) return failPlain("bad address " + address);
  }
  auto tls = serverTLS(config.tls);
  if (!tls) return fail(tls.error());
  return Server(std::make_shared<ServerImpl>(std::move(config), settings, std::move(*tls)));
}

Server::Server(std::shared_ptr<ServerImpl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Server::~Server() {
  if (impl_) impl_->close();
}

Result<void> Server::start() { return impl_->start(); }
void Server::close() { impl_->close(); }
int Server::boundPort() const { return impl_->boundPort(); }

void Server::setLogLevel(const LogConfig& log) { impl_->setLogLevel(log.level); }
ServerStatus Server::status() const { return impl_->status(); }
std::vector<ServiceTraffic> Server::traffic() const { return impl_->traffic(); }
std::uint64_t Server::openUserConnections() const { return impl_->openUsers(); }
std::uint64_t Server::allowPorts(std::vector<PortRange> ports) { return impl_->allowPorts(std::move(ports)); }

}  // namespace tavrin::forward
