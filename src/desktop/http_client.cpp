#include "desktop/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <optional>

namespace tavrin::desktop {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr auto kExchangeLimit = std::chrono::seconds(3);
constexpr std::size_t kAnswerLimit = 4096;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error failure(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return Error::plain("no answer within 3 seconds");
  return Error::plain(ec.message());
}

template <class Stream>
asio::awaitable<Result<HttpAnswer>> roundTrip(Stream& stream, const http::request<http::string_body>& request) {
  auto [writeErr, written] = co_await http::async_write(stream, request, kTuple);
  if (writeErr) co_return fail(failure(writeErr));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kAnswerLimit);
  auto [readErr, read] = co_await http::async_read(stream, buffer, parser, kTuple);
  // A body over the limit is still an answer; callers find no JSON object in it.
  if (readErr == http::error::body_limit && parser.is_header_done()) {
    co_return HttpAnswer{static_cast<int>(parser.get().result_int()), ""};
  }
  if (readErr) co_return fail(failure(readErr));
  co_return HttpAnswer{static_cast<int>(parser.get().result_int()), std::move(parser.get().body())};
}

asio::awaitable<Result<HttpAnswer>> post(const DesktopAddress& address, http::request<http::string_body> request) {
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream tcp(executor);
  // One deadline for connect, handshake, request and answer together.
  const auto deadline = std::chrono::steady_clock::now() + kExchangeLimit;
  tcp.expires_at(deadline);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), address.port);
  auto [connectErr] = co_await tcp.async_connect(endpoint, kTuple);
  if (connectErr) co_return fail(failure(connectErr));
  if (address.scheme != "https") co_return co_await roundTrip(tcp, request);

  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), tls);
  stream.next_layer().expires_at(deadline);
  stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  auto [handshakeErr] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (handshakeErr) co_return fail(failure(handshakeErr));
  co_return co_await roundTrip(stream, request);
}

}  // namespace

Result<HttpAnswer> postJSON(const DesktopAddress& address, std::string_view path, std::string_view body) {
  http::request<http::string_body> request(http::verb::post, path, 11);
  request.set(http::field::host, address.host);
  request.set(http::field::origin, address.origin());
  request.set(http::field::content_type, "application/json");
  request.set(http::field::connection, "close");
  request.body() = std::string(body);
  request.prepare_payload();

  asio::io_context io;
  std::optional<Result<HttpAnswer>> outcome;
  asio::co_spawn(io, post(address, std::move(request)),
                 [&outcome](std::exception_ptr thrown, Result<HttpAnswer> answer) {
                   if (thrown) {
                     outcome = failPlain("HTTP client failed");
                   } else {
                     outcome = std::move(answer);
                   }
                 });
  io.run();
  if (!outcome) return failPlain("HTTP client failed");
  return std::move(*outcome);
}

}  // namespace tavrin::desktop
