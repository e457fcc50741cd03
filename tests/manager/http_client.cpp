#include "manager/http_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tavrin::test {

Call with(Call call, const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& header : headers) {
    // Removing before adding lets the last of several equal names win: {"A","1"}, {"A","2"} leaves
    // only A: 2. A repeated header has to be pushed onto Call::headers directly.
    call = without(std::move(call), header.first);
    call.headers.push_back(header);
  }
  return call;
}

Call without(Call call, const std::string& name) {
  std::erase_if(call.headers, [&](const auto& old) { return old.first == name; });
  return call;
}
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
}  // namespace

json::Value Answer::json() const {
  auto value = decodeJSON(body);
  return value ? *value : json::Value();
}

std::string Answer::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

std::string Answer::code() const {
  // The named copy keeps the decoded document alive while error points into it.
  const json::Value value = json();
  const json::Value* error = value.find("error");
  return error != nullptr && error->isString() ? *error->string() : "";
}

struct HttpClient::Impl {
  int port;
  asio::io_context io;
  asio::ssl::context context{asio::ssl::context::tls_client};
  tcp::socket socket{io};
  // Refers to socket, so it is declared after it and destroyed before it.
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  // Kept between calls, since a read may take in bytes beyond the current response.
  beast::flat_buffer buffer;
  bool ok = false;

  template <class Stream>
  Answer exchange(Stream& stream, const Call& call) {
    http::request<http::string_body> request{http::string_to_verb(call.method), call.target, 11};
    // A method Beast has no verb for keeps its own spelling.
    if (request.method() == http::verb::unknown) request.method_string(call.method);
    bool hostGiven = false;
    for (const auto& [name, value] : call.headers) {
      if (beast::iequals(name, "Host")) hostGiven = true;
      // insert() adds a field even if the name is already there, so repeated headers reach the
      // server repeated; set() would replace the earlier one.
      request.insert(name, value);
    }
    if (!hostGiven) request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (call.body) {
      request.body() = *call.body;
      bool lengthGiven = false;
      for (const auto& [name, value] : call.headers) lengthGiven |= beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding");
      // prepare_payload() writes the real length, so it is skipped when the call states its own
      // framing, which then goes out as given.
      if (!lengthGiven) request.prepare_payload();
    }
    Answer answer;
    beast::error_code ec;
    http::write(stream, request, ec);
    if (ec) return answer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(8 * 1024 * 1024);
    // A HEAD answer may announce a Content-Length without sending a body; without skip the read
    // would wait for those bytes.
    if (call.method == "HEAD") parser.skip(true);
    http::read(stream, buffer, parser, ec);
    if (ec) return answer;
    const auto& response = parser.get();
    answer.received = true;
    answer.status = static_cast<int>(response.result_int());
    for (const auto& field : response) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Of repeated response fields the last value stays.
      answer.headers[name] = std::string(field.value());
    }
    answer.body = response.body();
    return answer;
  }
};

HttpClient::HttpClient(int port, bool tls, int timeoutSeconds) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  beast::error_code ec;
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return;
  timeval limit{timeoutSeconds, 0};
  setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (tls) {
    // The tests' certificates are self-signed; what they check is the server, not the chain.
    impl_->context.set_verify_mode(asio::ssl::verify_none);
    // Made after set_verify_mode, because the stream takes its verify mode from the context on
    // creation.
    impl_->tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(impl_->socket, impl_->context);
    impl_->tls->handshake(asio::ssl::stream_base::client, ec);
    if (ec) return;
  }
  impl_->ok = true;
}

// Defaulted here, where Impl is complete, as unique_ptr needs in order to delete it.
HttpClient::~HttpClient() = default;

bool HttpClient::connected() const { return impl_->ok; }

Answer HttpClient::send(const Call& call) {
  if (!impl_->ok) return {};
  return impl_->tls ? impl_->exchange(*impl_->tls, call) : impl_->exchange(impl_->socket, call);
}

Answer fetch(int port, const Call& call, bool tls) {
  HttpClient client(port, tls);
  return client.send(call);
}

}  // namespace tavrin::test
