// The sockets of the management server: accept loops behind a connection limit, one coroutine per
// connection (plain or TLS share one body of code), the timeouts of every phase, and the hand-off
// of each request to the worker threads or, for the static page, straight to the handler.
#include "manager/http/manager_server.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "core/host_port.hpp"
#include "core/log.hpp"
#include "manager/http/beast_pch.hpp"
#include "manager/http/connection_gate.hpp"
#include "manager/http/exchange.hpp"
#include "manager/guards.hpp"
#include "manager/i18n/i18n_script.hpp"
#include "manager/page/static_assets.hpp"
#include "manager/http/worker_pool.hpp"
#include "net/accept_loop.hpp"
#include "net/asio.hpp"
#include "net/address_group.hpp"
#include "net/listen.hpp"
#include "net/tls_context.hpp"

namespace tavrin {
namespace {

namespace asio = net::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::tcp;
using net::useTask;
using Strand = asio::strand<asio::any_io_executor>;
constexpr std::size_t kIdleBufferBytes = 4096;  // what the wait for the next request reads into

// What Close, Shutdown and a newcomer taking its place reach of a live connection. `socket`,
// `alive` and `closing` are touched only on the connection's strand; `idle` is read from any thread.
struct Connection {
  explicit Connection(Strand s) : strand(std::move(s)) {}
  Strand strand;
  tcp::socket* socket = nullptr;
  bool alive = true;
  bool closing = false;  // asked to close before its socket was known: it ends at once
  std::atomic<bool> idle{false};
};

// Closes a connection from any thread; with `idleOnly`, only while it waits between requests.
void closeLater(const std::shared_ptr<Connection>& conn, bool idleOnly) {
  asio::post(conn->strand, [conn, idleOnly] {
    if (!conn->alive || (idleOnly && !conn->idle.load())) return;
    conn->closing = true;
    if (conn->socket == nullptr) return;
    boost::system::error_code ignored;
    conn->socket->shutdown(tcp::socket::shutdown_both, ignored);
    conn->socket->close(ignored);
  });
}

// The source a connection counts against: its peer's address group.
std::string sourceOf(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  return ec ? std::string() : net::addressGroup(peer.address());
}

// Answers leave at once: without this, the body of an answer that spans several TLS records (or
// segments) waits for the client's delayed acknowledgement of the first (Nagle's algorithm).
void sendAtOnce(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

std::string hostOf(const tcp::endpoint& endpoint) { return endpoint.address().to_string(); }

// The two ends of a connection as the guards see them; fixed for the connection's life.
struct Ends {
  std::string peerHost;
  std::string localHost;
};

Ends endsOf(const tcp::socket& socket) {
  Ends ends;
  boost::system::error_code ec;
  if (auto peer = socket.remote_endpoint(ec); !ec) ends.peerHost = hostOf(peer);
  if (auto local = socket.local_endpoint(ec); !ec) ends.localHost = hostOf(local);
  return ends;
}

// The status line and headers of a fixed answer for one HTTP version and connection form,
// serialised by the same code as every other answer.
using FixedHeads = std::array<std::string, 4>;

ConnectionGate::Limits gateLimits(const ServerLimits& limits) {
  return {static_cast<std::size_t>(limits.connectionLimit), static_cast<std::size_t>(limits.perSourceLimit)};
}

std::size_t headIndex(unsigned version, bool keepAlive) { return (version == 11 ? 2 : 0) + (keepAlive ? 1 : 0); }

// Closes a connection's socket: its place is given back first, then the end is sent.
void closeSocket(tcp::socket& socket, ConnectionGate::Place& place) {
  place.release();
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

struct ManagerServer::Impl : std::enable_shared_from_this<ManagerServer::Impl> {
  Impl(asio::any_io_executor ex, ServerLimits l, std::unique_ptr<ManagerHandler> h);

  asio::any_io_executor executor;
  ServerLimits limits;
  std::unique_ptr<ManagerHandler> handler;
  std::vector<FixedHeads> fixedHeads;  // by the position of the answer in handler->fixedAnswers()
  Strand acceptStrand;
  tcp::acceptor acceptor;
  std::unique_ptr<asio::ssl::context> tls;
  std::shared_ptr<ConnectionGate> mainGate;

  WorkerPool signIns{1};
  WorkerPool changes{1};
  WorkerPool reads{4};

  std::mutex mu;
  std::condition_variable changed;
  std::set<std::shared_ptr<Connection>> connections;
  std::vector<std::shared_ptr<ConnListener>> frontends;
  bool accepting = false;
  bool closed = false;
  bool acceptorClosed = false;
  std::atomic<bool> shuttingDown{false};
  // Set by a graceful stop: until then the connections in flight may finish.
  std::optional<std::chrono::steady_clock::time_point> graceDeadline;

  void startAccepting();
  void stopAccepting();
  void closeConnections(bool idleOnly);
  void beginShutdown(std::chrono::steady_clock::time_point deadline);
  void close();
  Result<void> shutdown(std::chrono::steady_clock::time_point deadline);

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> frontendLoop(std::shared_ptr<ConnListener> listener);
  // A place in `gate` for a new socket, and the connection that will hold it; nothing when the
  // gate refuses it (the socket is then closed, no byte read or written).
  std::optional<std::pair<std::shared_ptr<Connection>, ConnectionGate::Place>> admit(ConnectionGate& gate,
                                                                                     tcp::socket& socket,
                                                                                     const std::string& source);
  void spawnPlain(tcp::socket socket, std::shared_ptr<Connection> conn, ConnectionGate::Place place);
  void spawnTLS(tcp::socket socket, std::shared_ptr<Connection> conn, ConnectionGate::Place place,
                std::string prefix);

  template <class Stream>
  asio::awaitable<void> serveRequests(std::shared_ptr<Connection> conn, ConnectionGate::Place& place, Stream& stream,
                                      std::chrono::steady_clock::time_point start);
  template <class Stream>
  asio::awaitable<boost::system::error_code> writeFixed(Stream& stream, const FixedAnswer& fixed, unsigned version,
                                                        bool keepAlive);
  template <class Stream>
  asio::awaitable<bool> awaitRequest(Connection& conn, Stream& stream, beast::flat_buffer& buffer,
                                     std::chrono::steady_clock::time_point deadline);
  template <class Stream>
  asio::awaitable<void> refuseHeader(Stream& stream, const boost::system::error_code& headerError);
  template <class Stream>
  asio::awaitable<bool> respond(Stream& stream, http::request_parser<http::string_body>& parser, bool bodyRead,
                                const Ends& ends);
  asio::awaitable<Response> answer(Lane lane, std::shared_ptr<const Request> request);
  asio::awaitable<void> drainUnreadBody(boost::beast::tcp_stream& lowest);
  void track(const std::shared_ptr<Connection>& conn);
  void untrack(const std::shared_ptr<Connection>& conn);
};

namespace {

// Starts a request on a worker thread; the answer resumes the coroutine on its own executor. A
// named type rather than a lambda: the request travels by pointer, never inside a coroutine frame.
struct OnPool {
  WorkerPool* pool;
  ManagerHandler* handler;
  std::shared_ptr<const Request> request;

  template <class Handler>
  void operator()(Handler&& done) const {
    auto executor = asio::get_associated_executor(done);
    auto resume = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(done));
    pool->post([handler = handler, request = request, resume, executor] {
      auto result = std::make_shared<Response>(handler->serveHTTP(*request));
      asio::post(executor, [resume, result] { (*resume)(std::move(*result)); });
    });
  }
};

Request plainRequest(http::request<http::string_body>& message, bool bodyRead, const Ends& ends) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
  for (const auto& f : message) request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  request.body = std::move(message.body());
  request.bodyRead = bodyRead;
  request.peerHost = ends.peerHost;
  request.localHost = ends.localHost;
  return request;
}

http::response<http::string_body> wireResponse(Response answer, unsigned version, bool head, bool keepAlive) {
  http::response<http::string_body> out{static_cast<http::status>(answer.status), version};
  for (auto& [name, value] : answer.headers) out.set(name, value);
  // A HEAD answer carries the headers of the refusal, never its bytes.
  if (!head) out.body() = std::move(answer.body);
  out.keep_alive(keepAlive);
  return out;
}

FixedHeads fixedHeadsOf(const Response& answer) {
  FixedHeads heads;
  for (unsigned version : {10u, 11u}) {
    for (bool keepAlive : {false, true}) {
      Response headersOnly{answer.status, answer.headers, {}, {}};
      std::ostringstream text;
      text << wireResponse(std::move(headersOnly), version, true, keepAlive).base();
      heads[headIndex(version, keepAlive)] = std::move(text).str();
    }
  }
  return heads;
}

}  // namespace

ManagerServer::Impl::Impl(asio::any_io_executor ex, ServerLimits l, std::unique_ptr<ManagerHandler> h)
    : executor(std::move(ex)), limits(l), handler(std::move(h)), acceptStrand(asio::make_strand(executor)),
      acceptor(acceptStrand), mainGate(ConnectionGate::make(gateLimits(limits))) {
  for (const FixedAnswer& fixed : handler->fixedAnswers()) fixedHeads.push_back(fixedHeadsOf(fixed.answer));
}

// A fixed answer straight from the bytes made at start: its head and the body, in one gather write.
template <class Stream>
asio::awaitable<boost::system::error_code> ManagerServer::Impl::writeFixed(Stream& stream, const FixedAnswer& fixed,
                                                                           unsigned version, bool keepAlive) {
  const auto position = static_cast<std::size_t>(&fixed - handler->fixedAnswers().data());
  const std::string& head = fixedHeads[position][headIndex(version, keepAlive)];
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> bytes(
      std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(fixed.answer.body)});
  if constexpr (exchange::kWritesAtOnce<Stream>) {
    boost::system::error_code ec;
    bytes.consume(asio::write(stream.socket(), bytes, ec));
    if (ec && ec != asio::error::would_block) co_return ec;
    if (asio::buffer_size(bytes) == 0) co_return ec;
  }
  auto [ec, written] = co_await asio::async_write(stream, bytes, useTask);
  co_return ec;
}

asio::awaitable<Response> ManagerServer::Impl::answer(Lane lane, std::shared_ptr<const Request> request) {
  WorkerPool* pool = lane == Lane::signIn ? &signIns : lane == Lane::change ? &changes : &reads;
  if (lane == Lane::inline_) co_return handler->serveHTTP(*request);
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
  OnPool start{pool, handler.get(), std::move(request)};
  Response result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(std::move(start),
                                                                                               asio::use_awaitable);
  co_return result;
}

void ManagerServer::Impl::track(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mu);
  connections.insert(conn);
}

void ManagerServer::Impl::untrack(const std::shared_ptr<Connection>& conn) {
  conn->alive = false;
  conn->socket = nullptr;
  std::lock_guard lock(mu);
  connections.erase(conn);
  changed.notify_all();
}

// Waits for the first byte of the next request: idle time, which a shutdown may cut at once. An
// idle connection keeps no more than a small buffer, whatever the last body needed.
template <class Stream>
asio::awaitable<bool> ManagerServer::Impl::awaitRequest(Connection& conn, Stream& stream, beast::flat_buffer& buffer,
                                                        std::chrono::steady_clock::time_point deadline) {
  if (buffer.size() != 0) co_return true;
  if (buffer.capacity() > kIdleBufferBytes) buffer.shrink_to_fit();
  conn.idle.store(true);
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kIdleBufferBytes), useTask);
  conn.idle.store(false);
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

// A malformed or oversized header is told so once; the connection ends after it.
template <class Stream>
asio::awaitable<void> ManagerServer::Impl::refuseHeader(Stream& stream, const boost::system::error_code& headerError) {
  const LocaleWriter writer{handler->catalog(), false};
  Response refusal = headerError == http::error::header_limit
                         ? replyError(writer, "invalidRequest", "请求过大或为空。", 431)
                         : replyError(writer, Error::plain("malformed request"));
  auto message = wireResponse(std::move(refusal), 11, false, false);
  beast::get_lowest_layer(stream).expires_after(limits.writeTimeout);
  co_await exchange::writeAnswer(stream, message);
}

// Answers a request whose header (and body, when `bodyRead`) is read: a fixed answer from its
// bytes made at start, any other from its lane. False when the connection is to end.
template <class Stream>
asio::awaitable<bool> ManagerServer::Impl::respond(Stream& stream, http::request_parser<http::string_body>& parser,
                                                   bool bodyRead, const Ends& ends) {
  auto& lowest = beast::get_lowest_layer(stream);
  const auto& header = parser.get();
  const bool head = header.method() == http::verb::head;
  const unsigned version = header.version();
  const bool complete = bodyRead && parser.is_done();
  const bool keepAlive = header.keep_alive() && complete;
  Lane lane = laneOf(ManagerHandler::routes(), header.method_string(), header.target());
  auto request = std::make_shared<const Request>(plainRequest(parser.get(), bodyRead, ends));
  const bool answerKeepAlive = keepAlive && !shuttingDown.load();
  const FixedAnswer* fixed = lane == Lane::inline_ && (version == 10 || version == 11) && !head
                                 ? handler->fixedAnswer(*request)
                                 : nullptr;
  if (fixed != nullptr) {
    lowest.expires_after(limits.writeTimeout);
    if (co_await writeFixed(stream, *fixed, version, answerKeepAlive)) co_return false;
    if (!bodyRead) co_await drainUnreadBody(lowest);
    co_return keepAlive;
  }
  Response result = co_await answer(lane, std::move(request));
  auto afterWrite = std::move(result.afterWrite);
  auto message = wireResponse(std::move(result), version, head, answerKeepAlive);
  lowest.expires_after(limits.writeTimeout);
  const auto writeError = co_await exchange::writeAnswer(stream, message);
  if (afterWrite) afterWrite();
  if (writeError) co_return false;
  if (!bodyRead) co_await drainUnreadBody(lowest);
  co_return keepAlive;
}

template <class Stream>
asio::awaitable<void> ManagerServer::Impl::serveRequests(std::shared_ptr<Connection> conn,
                                                         ConnectionGate::Place& place, Stream& stream,
                                                         std::chrono::steady_clock::time_point start) {
  auto& lowest = beast::get_lowest_layer(stream);
  const Ends ends = endsOf(lowest.socket());
  beast::flat_buffer buffer(limits.headerLimit + kMaxBodyBytes + 8192);
  bool awaitingHeader = true;  // as the gate has it: a new connection awaits its first header
  for (bool first = true;; first = false) {
    if (shuttingDown.load()) co_return;
    if (!co_await awaitRequest(*conn, stream, buffer,
                               first ? start + limits.headerTimeout : std::chrono::steady_clock::now() + limits.idleTimeout)) {
      co_return;
    }
    const auto begun = std::chrono::steady_clock::now();
    const auto headerDeadline = first ? start + limits.headerTimeout : begun + limits.headerTimeout;
    const auto requestDeadline = (first ? start : begun) + limits.requestTimeout;

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.headerLimit));
    // The declared length is judged by the body rule (413), not by the parser: a body over the
    // limit is simply never read.
    parser.body_limit(boost::none);
    lowest.expires_at(std::min(headerDeadline, requestDeadline));
    const boost::system::error_code headerError = co_await exchange::readHeader(stream, buffer, parser, [&] {
      if (!awaitingHeader) place.awaitingHeader(awaitingHeader = true);
    });
    if (headerError) {
      // A timeout, a reset or a close ends the connection silently.
      const bool malformed = headerError.category() == http::make_error_code(http::error::bad_method).category() &&
                             headerError != http::error::end_of_stream && headerError != http::error::partial_message;
      if (malformed) co_await refuseHeader(stream, headerError);
      co_return;
    }
    if (awaitingHeader) place.awaitingHeader(awaitingHeader = false);
    const auto length = parser.content_length();
    bool bodyRead = true;
    if (parser.chunked() || (length && *length > kMaxBodyBytes)) {
      bodyRead = false;  // never read: the answer refuses it and the connection ends after it
    } else {
      lowest.expires_at(requestDeadline);
      const auto bodyError = co_await exchange::readBody(stream, buffer, parser);
      // A body shorter than declared is read as it is: the body rule answers it.
      if (bodyError && bodyError != http::error::partial_message) co_return;
    }
    lowest.expires_never();
    if (!co_await respond(stream, parser, bodyRead, ends)) co_return;
  }
}

// A refused body was never read: stop sending and swallow what the client still sends for a
// moment, so its reset does not destroy the answer before the client reads it.
asio::awaitable<void> ManagerServer::Impl::drainUnreadBody(beast::tcp_stream& lowest) {
  boost::system::error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
  lowest.expires_after(std::chrono::seconds(1));
  std::vector<char> scratch(65536);
  for (std::size_t total = 0; total < 4 * kMaxBodyBytes;) {
    auto [ec, n] = co_await lowest.async_read_some(asio::buffer(scratch), useTask);
    if (ec) break;
    total += n;
  }
}

std::optional<std::pair<std::shared_ptr<Connection>, ConnectionGate::Place>> ManagerServer::Impl::admit(
    ConnectionGate& gate, tcp::socket& socket, const std::string& source) {
  auto conn = std::make_shared<Connection>(asio::make_strand(executor));
  auto place = gate.enter(source, [weak = std::weak_ptr<Connection>(conn)] {
    if (auto taken = weak.lock()) closeLater(taken, false);
  });
  if (!place) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return std::nullopt;
  }
  return std::pair{std::move(conn), std::move(*place)};
}

void ManagerServer::Impl::spawnPlain(tcp::socket socket, std::shared_ptr<Connection> conn,
                                     ConnectionGate::Place place) {
  const auto start = std::chrono::steady_clock::now();
  Strand strand = conn->strand;
  asio::co_spawn(
      strand,
      [self = shared_from_this(), socket = std::move(socket), conn = std::move(conn), place = std::move(place),
       start]() mutable -> asio::awaitable<void> {
        self->track(conn);
        beast::tcp_stream stream(std::move(socket));
        boost::system::error_code ignored;
        stream.socket().non_blocking(true, ignored);  // the writes made at once never wait
        sendAtOnce(stream.socket());
        conn->socket = &stream.socket();
        if (!conn->closing) co_await self->serveRequests(conn, place, stream, start);
        closeSocket(stream.socket(), place);
        self->untrack(conn);
      },
      asio::detached);
}

void ManagerServer::Impl::spawnTLS(tcp::socket socket, std::shared_ptr<Connection> conn, ConnectionGate::Place place,
                                   std::string prefix) {
  const auto start = std::chrono::steady_clock::now();
  Strand strand = conn->strand;
  asio::co_spawn(
      strand,
      [self = shared_from_this(), socket = std::move(socket), conn = std::move(conn), place = std::move(place), start,
       prefix = std::move(prefix)]() mutable -> asio::awaitable<void> {
        self->track(conn);
        sendAtOnce(socket);
        asio::ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *self->tls);
        conn->socket = &beast::get_lowest_layer(stream).socket();
        if (!conn->closing) {
          // The handshake counts against the time the first request header has.
          beast::get_lowest_layer(stream).expires_at(start + self->limits.headerTimeout);
          auto [ec, used] =
              co_await stream.async_handshake(asio::ssl::stream_base::server, asio::buffer(prefix), useTask);
          if (!ec) co_await self->serveRequests(conn, place, stream, start);
        }
        closeSocket(beast::get_lowest_layer(stream).socket(), place);
        self->untrack(conn);
      },
      asio::detached);
}

asio::awaitable<void> ManagerServer::Impl::acceptLoop() {
  net::AcceptLoop loop;
  loop.placeNext = [this] { return executor; };
  loop.take = [this](net::Accepted accepted) {
    auto admitted = admit(*mainGate, accepted.socket, accepted.source);
    if (!admitted) return true;
    auto& [conn, place] = *admitted;
    if (tls) {
      spawnTLS(std::move(accepted.socket), std::move(conn), std::move(place), {});
    } else {
      spawnPlain(std::move(accepted.socket), std::move(conn), std::move(place));
    }
    return true;
  };
  loop.say = [](const boost::system::error_code& ec, bool retrying) {
    logLine("manager: " + net::acceptFailureNote(ec, retrying));
  };
  co_await net::runAcceptLoop(acceptor, std::move(loop));
}

asio::awaitable<void> ManagerServer::Impl::frontendLoop(std::shared_ptr<ConnListener> listener) {
  // The entry's connections have a gate of their own; their sockets are the clients' own, so
  // each counts against its client's source as on the main listener.
  auto gate = ConnectionGate::make(gateLimits(limits));
  while (auto handed = co_await listener->accept()) {
    auto admitted = admit(*gate, handed->socket, sourceOf(handed->socket));
    if (!admitted) continue;
    auto& [conn, place] = *admitted;
    spawnTLS(std::move(handed->socket), std::move(conn), std::move(place), std::move(handed->prefix));
  }
}

void ManagerServer::Impl::startAccepting() {
  std::lock_guard lock(mu);
  if (accepting || closed) return;
  accepting = true;
  asio::co_spawn(acceptStrand, [self = shared_from_this()] { return self->acceptLoop(); }, asio::detached);
}

void ManagerServer::Impl::stopAccepting() {
  std::vector<std::shared_ptr<ConnListener>> listeners;
  {
    std::lock_guard lock(mu);
    closed = true;
    listeners.swap(frontends);
    changed.notify_all();
  }
  asio::post(acceptStrand, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor.close(ignored);
    std::lock_guard lock(self->mu);
    self->acceptorClosed = true;
    self->changed.notify_all();
  });
  for (auto& listener : listeners) listener->close();
}

void ManagerServer::Impl::closeConnections(bool idleOnly) {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mu);
    open.assign(connections.begin(), connections.end());
  }
  for (auto& conn : open) closeLater(conn, idleOnly);
}

void ManagerServer::Impl::beginShutdown(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mu);
    if (!graceDeadline || deadline < *graceDeadline) graceDeadline = deadline;
  }
  shuttingDown.store(true);
  stopAccepting();
  closeConnections(true);
}

void ManagerServer::Impl::close() {
  stopAccepting();
  closeConnections(false);
}

Result<void> ManagerServer::Impl::shutdown(std::chrono::steady_clock::time_point deadline) {
  beginShutdown(deadline);
  std::unique_lock lock(mu);
  if (changed.wait_until(lock, deadline, [this] { return connections.empty(); })) return {};
  lock.unlock();
  closeConnections(false);
  return failPlain("manager shutdown: deadline exceeded; open connections were closed");
}

ManagerServer::ManagerServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ManagerServer::~ManagerServer() {
  if (!impl_) return;
  FinishGracefulStop();
  (void)Close();
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait_for(lock, std::chrono::seconds(10), [this] { return impl_->connections.empty(); });
}

void ManagerServer::FinishGracefulStop() {
  std::unique_lock lock(impl_->mu);
  if (!impl_->graceDeadline) return;
  impl_->changed.wait_until(lock, *impl_->graceDeadline, [this] { return impl_->connections.empty(); });
}

Result<void> ManagerServer::Serve() {
  impl_->startAccepting();
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait(lock, [this] { return impl_->closed && impl_->acceptorClosed; });
  return {};
}

Result<void> ManagerServer::Close() {
  impl_->close();
  return {};
}

Result<void> ManagerServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->shutdown(deadline);
}

void ManagerServer::BeginShutdown(std::chrono::steady_clock::time_point deadline) { impl_->beginShutdown(deadline); }

const std::string& ManagerServer::scheme() const { return impl_->handler->scheme(); }
std::int64_t ManagerServer::port() const { return impl_->handler->port(); }
ManagerHandler& ManagerServer::handler() { return *impl_->handler; }
Result<void> ManagerServer::prepareDesktop() { return impl_->handler->prepareDesktop(); }

Result<std::shared_ptr<ConnListener>> ManagerServer::serveFrontend(const std::string& address) {
  if (!impl_->tls) return failConfig("httpsRequired", "启用公网入口时管理页必须开启 HTTPS。", 400);
  auto listener = std::make_shared<ConnListener>(impl_->executor, address);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) {
      listener->close();
      return listener;
    }
    impl_->frontends.push_back(listener);
  }
  asio::co_spawn(impl_->executor, [self = impl_, listener] { return self->frontendLoop(listener); }, asio::detached);
  return listener;
}

namespace {

// The manager's HTTPS: the one server context builder's, which Asio's stream takes a reference of.
Result<std::unique_ptr<asio::ssl::context>> managerTLS(const std::optional<ManagementSettings::TLSFiles>& files) {
  if (!files) return failConfig("invalidCertificate", "管理 HTTPS 证书不可用。", 400);
  auto built = net::buildServerContext({.certificateChainFile = files->certificate, .keyFile = files->key, .clientCaFile = {}});
  if (!built) {
    if (built.error().step == net::TlsStep::setup) return failPlain("manager TLS: " + built.error().reason);
    return failPlain("manager certificate: " + built.error().reason);
  }
  SSL_CTX_up_ref(built->get());
  return std::make_unique<asio::ssl::context>(built->get());
}

}  // namespace

Result<std::unique_ptr<ManagerServer>> NewManagerServer(Store& store, const ManagementSettings& settings,
                                                        asio::any_io_executor executor, ServerOptions options) {
  auto catalog = loadMessageCatalog("i18n/en/server.json");
  if (!catalog) return fail(catalog.error());
  auto script = buildI18nScript();
  if (!script) return fail(script.error());
  auto handler = std::make_unique<ManagerHandler>(store, settings, std::move(*catalog),
                                                 std::move(*script), options.now, options.version);
  if (auto booted = handler->admin().bootstrap(false); !booted) return fail(booted.error());

  auto impl = std::make_shared<ManagerServer::Impl>(executor, options.limits, std::move(handler));
  auto listener = net::openListener(impl->acceptStrand, net::socketEndpointOf(settings.listen));
  if (!listener) return failPlain("listen tcp " + joinHostPort(settings.listen) + ": " + listener.error().message());
  impl->acceptor = std::move(*listener);
  const auto boundPort = impl->acceptor.local_endpoint().port();

  std::string scheme = "http";
  if (settings.https) {
    auto context = managerTLS(settings.tlsFiles);
    if (!context) {
      boost::system::error_code ignored;
      impl->acceptor.close(ignored);
      return fail(context.error());
    }
    impl->tls = std::move(*context);
    scheme = "https";
  }
  impl->handler->setListener(scheme, boundPort);
  std::weak_ptr<ManagerServer::Impl> weak = impl;
  impl->handler->desktop().setStop([weak] {
    if (auto self = weak.lock()) self->beginShutdown(std::chrono::steady_clock::now() + ManagerServer::kGracefulStop);
  });
  return std::make_unique<ManagerServer>(std::move(impl));
}

}  // namespace tavrin
