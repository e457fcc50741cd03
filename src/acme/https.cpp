/*
 * Sends one HTTPS request per connection and returns the whole answer. exchange() parses the URL,
 * dials, does the TLS handshake, writes and reads, all against one deadline, and turns a failure
 * at any step into an error that names the server. The headers are stored under lower-case names,
 * which is the form header() looks them up by.
 */
#include "acme/https.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "acme/dns_names.hpp"
#include "core/host_port.hpp"
#include "net/dial.hpp"

namespace tavrin::acme {

namespace beast = boost::beast;
namespace http = beast::http;
using net::useTask;

std::optional<HttpsUrl> parseHttpsUrl(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  std::size_t slash = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, slash);
  HttpsUrl out;
  out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (out.target.starts_with("#")) out.target = "/";
  if (std::size_t hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
  if (out.target.starts_with("?")) out.target.insert(0, "/");
  // An "@" would mean user information before the host; such a URL is refused rather than read as
  // a host name.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  if (auto split = splitHostPort(authority)) {
    auto port = parsePort(split->port);
    if (!port || split->host.empty()) return std::nullopt;
    out.host = split->host;
    out.port = *port;
  } else {
    // A colon that did not split into host and port is an error, not part of a name.
    if (authority.find(':') != std::string_view::npos) return std::nullopt;
    out.host = std::string(authority);
  }
  return out;
}

// `name` must be given in lower case. An absent header and an empty one look the same to the
// caller.
std::string HttpsResponse::header(std::string_view name) const {
  auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

namespace {

// Names the step and the server, as in "reading from ca.example:443: no answer in time".
Error failure(std::string_view step, const HttpsUrl& url, const boost::system::error_code& ec) {
  std::string reason = ec == beast::error::timeout ? "no answer in time" : ec.message();
  return Error::plain(std::string(step) + " " + joinHostPort(url.host, url.port) + ": " + reason);
}

http::verb verbOf(HttpsRequest::Method method) {
  switch (method) {
    case HttpsRequest::Method::head:
      return http::verb::head;
    case HttpsRequest::Method::post:
      return http::verb::post;
    case HttpsRequest::Method::get:
      break;
  }
  return http::verb::get;
}

}  // namespace

Result<HttpsClient> HttpsClient::make(const net::ClientTrust& trust) {
  auto context = net::buildClientContext(trust);
  if (!context) return failPlain("the ACME server's trust: " + context.error().reason);
  // Asio's context owns the handle it is given; it gets a reference of its own.
  SSL_CTX_up_ref(context->get());
  return HttpsClient(std::make_shared<boost::asio::ssl::context>(context->get()));
}

// An HTTP error status is still a value here; only a failure to complete the exchange is an error.
net::Task<Result<HttpsResponse>> HttpsClient::exchange(const HttpsRequest& request,
                                                       std::chrono::steady_clock::duration timeout) {
  auto url = parseHttpsUrl(request.url);
  if (!url) co_return failPlain("not an https URL: " + request.url);
  // Taken before dialling, so the connection's time counts: with 30 s allowed and 4 s spent on
  // dialling, 26 s are left for handshake, writing and reading together.
  const auto until = std::chrono::steady_clock::now() + timeout;
  auto socket = co_await net::dial(url->host, url->port, timeout);
  if (!socket) co_return failPlain("cannot connect to " + joinHostPort(url->host, url->port));

  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(*socket)), *tls_);
  stream.next_layer().expires_at(until);
  // Has to come before the handshake, which is where the expected name takes effect.
  if (!net::expectPeerName(stream.native_handle(), url->host)) {
    co_return failPlain("the server name " + url->host + " is refused");
  }
  net::offerKeptSession(stream.native_handle());
  auto [handshakeError] = co_await stream.async_handshake(boost::asio::ssl::stream_base::client, useTask);
  if (handshakeError) co_return fail(failure("TLS with", *url, handshakeError));

  http::request<http::string_body> message(verbOf(request.method), url->target, 11);
  // The default port is left out: "ca.example" for 443, "ca.example:8443" for 8443.
  message.set(http::field::host, url->port == 443 ? url->host : joinHostPort(url->host, url->port));
  message.set(http::field::user_agent, "tavrin-relay");
  // The stream ends with this call, so the server is told not to keep the connection open.
  message.set(http::field::connection, "close");
  if (!request.accept.empty()) message.set(http::field::accept, request.accept);
  if (request.method == HttpsRequest::Method::post) {
    message.set(http::field::content_type, "application/jose+json");
    message.body() = request.body;
  }
  // Sets the length from the body, so it must follow the body's assignment.
  message.prepare_payload();
  auto [writeError, written] = co_await http::async_write(stream, message, useTask);
  if (writeError) co_return fail(failure("sending to", *url, writeError));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A longer body makes the read fail instead of filling memory.
  parser.body_limit(kLargestBody);
  // A HEAD answer announces a length and carries no body.
  parser.skip(request.method == HttpsRequest::Method::head);
  auto [readError, read] = co_await http::async_read(stream, buffer, parser, useTask);
  if (readError) co_return fail(failure("reading from", *url, readError));

  HttpsResponse response;
  response.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    // When a field is repeated, the last value replaces the earlier ones.
    response.headers[asciiLowerCase(field.name_string())] = std::string(field.value());
  }
  response.body = std::move(parser.get().body());
  co_return response;
}

}  // namespace tavrin::acme
