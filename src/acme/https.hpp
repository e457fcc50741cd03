// One HTTPS exchange with an ACME server: a connection of its own, the server verified against
// the given trust and its name, the whole exchange under one time limit, the answer's body
// bounded. ACME's requests are few and far between, so no connection is kept.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/asio.hpp"
#include "net/tls_context.hpp"

namespace tavrin::acme {

struct HttpsUrl {
  std::string host;  // without brackets
  std::uint16_t port = 443;
  std::string target;  // the path and query, "/" when the URL has none
};
// Only https URLs; nothing for any other text.
std::optional<HttpsUrl> parseHttpsUrl(std::string_view url);

struct HttpsRequest {
  enum class Method { get, head, post } method = Method::get;
  std::string url;
  std::string body;  // sent as application/jose+json when the method is post
  std::string accept;
};

struct HttpsResponse {
  int status = 0;
  std::map<std::string, std::string, std::less<>> headers;  // by lower-case name
  std::string body;

  [[nodiscard]] std::string header(std::string_view name) const;
};

inline constexpr std::size_t kLargestBody = 1 << 20;

class HttpsClient {
 public:
  // Verifies servers against `trust` (the system's roots, or a CA file such as a test server's).
  static Result<HttpsClient> make(const net::ClientTrust& trust);

  // Any failure to connect, verify, send or read within `timeout` is an error; an answer of any
  // status is a response.
  net::Task<Result<HttpsResponse>> exchange(const HttpsRequest& request, std::chrono::steady_clock::duration timeout);

 private:
  explicit HttpsClient(std::shared_ptr<boost::asio::ssl::context> tls) : tls_(std::move(tls)) {}
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace tavrin::acme
