// An ACME client (RFC 8555) for the relay's own certificate: the directory, nonces, the account,
// an order for the names, the challenges answered through the responders, finalization with a
// request signed by the certificate's key, and the chain's download. Every request and every
// wait is bounded; a failure comes back as the server's problem document (type and detail) or
// as what kept the answer from coming, never as a retry of its own beyond one badNonce.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acme/certificate_facts.hpp"
#include "acme/http_tokens.hpp"
#include "acme/https.hpp"
#include "acme/key.hpp"
#include "acme/tls_alpn.hpp"
#include "core/json.hpp"
#include "net/asio.hpp"
#include "net/tls_context.hpp"

namespace tavrin::acme {

inline constexpr std::string_view kLetsEncryptDirectory = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view kLetsEncryptStagingDirectory =
    "https://acme-staging-v02.api.letsencrypt.org/directory";

// A problem document (RFC 7807), or a failure before any answer (no type, no status).
struct Problem {
  std::string type;  // "urn:ietf:params:acme:error:rateLimited", ...
  std::string detail;
  int status = 0;
  std::chrono::seconds retryAfter{0};  // the server's Retry-After, when it gave one

  [[nodiscard]] std::string text() const;
};

template <class T>
using AcmeResult = std::expected<T, Problem>;

struct AcmeSettings {
  std::string directoryUrl{kLetsEncryptDirectory};
  net::ClientTrust trust;            // the system's roots unless set
  std::vector<std::string> contact;  // "mailto:..." URLs; may be empty
  std::chrono::seconds requestTimeout{30};
  // How long a challenge's validation or an order's issuance may stay pending.
  std::chrono::seconds validationTimeout{120};
};

// Where challenges are answered; the client prefers TLS-ALPN-01 and uses HTTP-01 only when
// there is no TLS-ALPN-01 responder or the server offers no TLS-ALPN-01 challenge.
struct Responders {
  TlsAlpnResponder* tlsAlpn = nullptr;
  HttpTokens* http = nullptr;
};

struct Issued {
  std::string chainPem;
  CertificateFacts facts;
};

class AcmeClient {
 public:
  static Result<AcmeClient> make(AcmeSettings settings, EcKey accountKey);

  // The account's URL: a new account that agrees to the terms of service, or with
  // onlyReturnExisting the existing one alone (accountDoesNotExist otherwise).
  net::Task<AcmeResult<std::string>> account(bool onlyReturnExisting = false);
  // A certificate for `names` (DNS names, the first its subject) on the certificate key; the
  // account is made first when there is none yet.
  net::Task<AcmeResult<Issued>> obtain(std::vector<std::string> names, EcKey certificateKey, Responders responders);

 private:
  struct Directory {
    std::string newNonce, newAccount, newOrder;
  };
  struct Reply {
    HttpsResponse response;
    json::Object body;  // empty when the body is not JSON
  };

  AcmeClient(AcmeSettings settings, EcKey accountKey, HttpsClient https)
      : settings_(std::move(settings)), key_(std::move(accountKey)), https_(std::move(https)) {}

  net::Task<AcmeResult<HttpsResponse>> send(const HttpsRequest& request);
  net::Task<AcmeResult<void>> loadDirectory();
  // A signed POST (a POST-as-GET without payload); an answer of status 400 or more is a problem.
  net::Task<AcmeResult<Reply>> post(const std::string& url, const std::optional<json::Value>& payload);
  // POST-as-GET until the object's status leaves `waiting`, within the validation time.
  net::Task<AcmeResult<json::Object>> pollWhile(const std::string& url, std::span<const std::string_view> waiting);
  net::Task<AcmeResult<void>> authorize(const std::string& authorizationUrl, const Responders& responders);

  AcmeSettings settings_;
  EcKey key_;
  HttpsClient https_;
  std::optional<Directory> directory_;
  std::string nonce_;
  std::string kid_;
};

}  // namespace tavrin::acme
