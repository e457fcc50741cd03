#include "manager/metrics/metrics_server.hpp"

#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "manager/http/beast_pch.hpp"
#include "manager/http/connection_gate.hpp"
#include "manager/http/exchange.hpp"
#include "manager/guards.hpp"
#include "manager/metrics/health_answer.hpp"
#include "manager/metrics/metrics_text.hpp"
#include "net/accept_loop.hpp"
#include "net/asio.hpp"
#include "net/listen.hpp"

namespace tavrin {
namespace {

namespace asio = net::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::tcp;
using net::useTask;

// The hosts a request may name: the address the connection arrived on and loopback's names, at
// the listener's port. A page a browser fetched from any other name (rebound to this machine by
// its DNS) is refused.
std::set<std::string> allowedOrigins(const tcp::socket& socket) {
  std::vector<std::string> hosts{"localhost", "127.0.0.1", "::1"};
  boost::system::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return {};
  const auto address = local.address();
  hosts.push_back(address.is_v6() && address.to_v6().is_v4_mapped()
                      ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string()
                      : address.to_string());
  return originsOf("http", hosts, {local.port()});
}

void refuse(http::response<http::string_body>& response, http::status status, std::string body) {
  response.result(status);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
}

// `text` makes the metrics and `health` the health answer; each is called only for a request of
// it. The query is ignored, as a scraper may send one.
template <class Text, class Health>
http::response<http::string_body> answer(const http::request<http::empty_body>& request,
                                         const std::set<std::string>& origins, Text text, Health health) {
  http::response<http::string_body> response;
  response.version(request.version());
  response.keep_alive(request.keep_alive());
  std::vector<std::string_view> hosts;
  for (auto [field, end] = request.equal_range(http::field::host); field != end; ++field) {
    hosts.emplace_back(field->value().data(), field->value().size());
  }
  const auto origin = hostOrigin("http", hosts);
  const std::string_view target(request.target().data(), request.target().size());
  const std::string_view path = target.substr(0, target.find('?'));
  if (!origin) {
    refuse(response, http::status::bad_request, "bad request\n");
  } else if (!*origin || !origins.contains(**origin)) {
    refuse(response, http::status::forbidden, "forbidden\n");
  } else if (path != "/metrics" && path != "/healthz") {
    refuse(response, http::status::not_found, "not found\n");
  } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
    refuse(response, http::status::method_not_allowed, "method not allowed\n");
    response.set(http::field::allow, "GET, HEAD");
  } else if (path == "/healthz") {
    HealthAnswer said = health();
    response.result(said.healthy ? http::status::ok : http::status::service_unavailable);
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    response.body() = std::move(said.body);
  } else {
    response.result(http::status::ok);
    response.set(http::field::content_type, kMetricsContentType);
    response.set(http::field::cache_control, "no-store");
    response.body() = text();
  }
  response.prepare_payload();
  if (request.method() == http::verb::head) response.body().clear();  // the length stays the full answer's
  return response;
}

}  // namespace

struct MetricsServer::Impl : std::enable_shared_from_this<MetricsServer::Impl> {
  Impl(tcp::acceptor a, std::uint16_t p, Source s, ServerLimits l)
      : acceptor(std::move(a)), port(p), source(std::move(s)), limits(l),
        gate(ConnectionGate::make({static_cast<std::size_t>(limits.connectionLimit), static_cast<std::size_t>(limits.perSourceLimit)})) {}

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(std::shared_ptr<beast::tcp_stream> stream, ConnectionGate::Place place);
  void forget(const std::shared_ptr<beast::tcp_stream>& stream);
  void close();

  tcp::acceptor acceptor;  // on its own strand
  const std::uint16_t port;
  std::mutex sourceMu;  // held while the source runs, so that close() waits for it
  Source source;        // guarded by sourceMu; empty once closed
  HealthSource health;  // guarded by sourceMu; empty until set and once closed
  const ServerLimits limits;
  const std::shared_ptr<ConnectionGate> gate;
  std::mutex mu;
  bool closed = false;                                    // guarded by mu
  std::set<std::shared_ptr<beast::tcp_stream>> open;      // guarded by mu
};

asio::awaitable<void> MetricsServer::Impl::acceptLoop() {
  net::AcceptLoop loop;
  loop.placeNext = [this] { return asio::make_strand(acceptor.get_executor()); };
  loop.take = [this](net::Accepted accepted) {
    auto stream = std::make_shared<beast::tcp_stream>(std::move(accepted.socket));
    boost::system::error_code ignored;
    stream->socket().non_blocking(true, ignored);  // the writes made at once never wait
    std::weak_ptr<beast::tcp_stream> weak = stream;
    auto place = gate->enter(accepted.source, [weak] {
      if (auto s = weak.lock()) asio::post(s->get_executor(), [s] { s->close(); });
    });
    if (!place) return true;  // the connection closes with its stream
    {
      std::lock_guard hold(mu);
      if (closed) return false;
      open.insert(stream);
    }
    asio::co_spawn(stream->get_executor(), serve(stream, std::move(*place)), asio::detached);
    return true;
  };
  loop.say = [](const boost::system::error_code& ec, bool retrying) {
    logLine("metrics: " + net::acceptFailureNote(ec, retrying));
  };
  co_await net::runAcceptLoop(acceptor, std::move(loop));
}

asio::awaitable<void> MetricsServer::Impl::serve(std::shared_ptr<beast::tcp_stream> stream, ConnectionGate::Place place) {
  auto self = shared_from_this();
  const std::set<std::string> origins = allowedOrigins(stream->socket());
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    // The first header within the header timeout; each later one within the idle wait and its own.
    stream->expires_after(first ? limits.headerTimeout : limits.idleTimeout + limits.requestTimeout);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.headerLimit));
    // The end, a timeout or a header too large ends the connection, and so does a body: no
    // request here has one.
    if (co_await exchange::readHeader(*stream, buffer, parser, {})) break;
    if (!parser.is_done()) break;
    place.awaitingHeader(false);
    auto response = answer(
        parser.get(), origins,
        [this] {
          std::lock_guard hold(sourceMu);
          return source ? source() : std::string();
        },
        [this] {
          std::lock_guard hold(sourceMu);
          return healthAnswer(health ? health() : ComponentStates{});
        });
    stream->expires_after(limits.writeTimeout);
    if (co_await exchange::writeAnswer(*stream, response) || !response.keep_alive()) break;
    place.awaitingHeader(true);
  }
  place.release();
  boost::system::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream->close();
  forget(stream);
}

void MetricsServer::Impl::forget(const std::shared_ptr<beast::tcp_stream>& stream) {
  std::lock_guard hold(mu);
  open.erase(stream);
}

void MetricsServer::Impl::close() {
  std::set<std::shared_ptr<beast::tcp_stream>> closing;
  {
    std::lock_guard hold(mu);
    if (closed) return;
    closed = true;
    closing.swap(open);
  }
  {
    std::lock_guard hold(sourceMu);  // what the sources read may go once this returns
    source = nullptr;
    health = nullptr;
  }
  asio::post(acceptor.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor.close(ignored);
  });
  for (const auto& stream : closing) asio::post(stream->get_executor(), [stream] { stream->close(); });
}

Result<std::unique_ptr<MetricsServer>> MetricsServer::start(asio::any_io_executor executor, const IPEndpoint& listen,
                                                            Source source, ServerLimits limits) {
  auto acceptor = net::listenOn(asio::make_strand(executor), net::socketEndpointOf(listen));
  if (!acceptor) return fail(acceptor.error().wrap("metrics"));
  boost::system::error_code ec;
  const std::uint16_t port = acceptor->local_endpoint(ec).port();
  auto impl = std::make_shared<Impl>(std::move(*acceptor), port, std::move(source), limits);
  asio::co_spawn(impl->acceptor.get_executor(), [impl] { return impl->acceptLoop(); }, asio::detached);
  return std::make_unique<MetricsServer>(std::move(impl));
}

MetricsServer::MetricsServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
MetricsServer::~MetricsServer() { close(); }
std::uint16_t MetricsServer::port() const { return impl_->port; }
void MetricsServer::close() { impl_->close(); }

void MetricsServer::setHealthSource(HealthSource health) {
  std::lock_guard hold(impl_->sourceMu);
  std::lock_guard closing(impl_->mu);
  if (!impl_->closed) impl_->health = std::move(health);
}

}  // namespace tavrin
