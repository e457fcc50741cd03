/*
 * Obtains a certificate from an ACME server: obtain() makes sure of an account, places an order,
 * has authorize() prove the names one after another through a responder, finalizes with a
 * certificate request and downloads the chain. Signed requests go through post(), which spends one
 * nonce on each attempt, while send() beneath it keeps the nonce an answer brings for the next.
 * pollWhile() repeats post() until an object leaves its waiting states. directory_, nonce_ and
 * kid_ carry over from call to call without a lock, so calls on one client must not overlap.
 */
#include "acme/client.hpp"

#include <algorithm>

#include "acme/csr.hpp"
#include "acme/dns_names.hpp"
#include "acme/jws.hpp"
#include "core/host_port.hpp"
#include "core/tokens.hpp"

namespace tavrin::acme {

namespace {

constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";
// The pause between two looks at a pending object when the server names none, and the bounds
// put on the one it names: never a tight loop, never longer than a validation may take.
constexpr std::chrono::seconds kDefaultPollPause{1};
constexpr std::chrono::seconds kLongestPollPause{10};
// The states an authorization under validation and an order being issued wait in.
constexpr std::string_view kValidating[] = {"pending"};
// Just after finalization an order may still read "pending" or "ready", so these mean waiting here
// and not failure.
constexpr std::string_view kIssuing[] = {"pending", "ready", "processing"};

// The empty type and the status 0 mark a failure found on this side: text() then prints the detail
// alone, and post() cannot mistake it for a badNonce.
Problem localProblem(std::string detail) {
  return Problem{"", std::move(detail), 0, {}};
}
std::unexpected<Problem> failLocal(std::string detail) {
  return std::unexpected(localProblem(std::move(detail)));
}

// A missing member and one of another type both give "", so callers need a single test for empty.
std::string stringMember(const json::Object& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->second.isString()) return "";
  return *found->second.string();
}

// Returns a reference into `object`, which must outlive it; the static empty array gives the
// reference something to bind to when there is no such array.
const json::Array& arrayMember(const json::Object& object, std::string_view key) {
  static const json::Array none;
  auto found = object.find(key);
  return found != object.end() && found->second.isArray() ? *found->second.array() : none;
}

const json::Object* objectMember(const json::Object& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : found->second.object();
}

// The pointer leads into `authorization` and is good only as long as that object; null means the
// type is not offered.
const json::Object* findChallenge(const json::Object& authorization, std::string_view type) {
  for (const json::Value& challenge : arrayMember(authorization, "challenges")) {
    if (challenge.isObject() && stringMember(*challenge.object(), "type") == type) return challenge.object();
  }
  return nullptr;
}

// Status and pause stay 0 because this problem is embedded in an ACME object, whose own HTTP
// answer was a success.
Problem problemIn(const json::Object& document) {
  return Problem{stringMember(document, "type"), stringMember(document, "detail"), 0, {}};
}

// Retry-After in its delta-seconds form; a date is taken as no pause named.
std::chrono::seconds retryAfterOf(const HttpsResponse& response) {
  auto seconds = parseDigits(response.header("retry-after"));
  return seconds ? std::chrono::seconds(*seconds) : std::chrono::seconds(0);
}

// A body that is not a JSON object gives an empty one, so the member readers find nothing in it.
// The PEM chain takes this path and is read from the raw body instead.
json::Object bodyObject(const HttpsResponse& response) {
  auto value = decodeJSON(response.body);
  if (!value || !value->isObject()) return {};
  return *value->object();
}

Problem problemOf(const HttpsResponse& response) {
  json::Object body = bodyObject(response);
  Problem problem{stringMember(body, "type"), stringMember(body, "detail"), response.status, retryAfterOf(response)};
  // An error page from a proxy, say, is not a problem document; the status then stands in, as in
  // "HTTP status 502", so that the message is never blank.
  if (problem.type.empty() && problem.detail.empty()) problem.detail = "HTTP status " + std::to_string(response.status);
  return problem;
}

// The problem a failed challenge carries, or the authorization's status when it carries none.
Problem validationProblem(const json::Object& authorization) {
  for (const json::Value& challenge : arrayMember(authorization, "challenges")) {
    if (!challenge.isObject()) continue;
    if (const json::Object* error = objectMember(*challenge.object(), "error")) return problemIn(*error);
  }
  return localProblem("the authorization ended " + stringMember(authorization, "status"));
}

// The timer runs on the awaiting coroutine's own executor, so the thread stays free for other work
// during the wait.
net::Task<void> pause(std::chrono::steady_clock::duration length) {
  net::asio::steady_timer timer(co_await net::asio::this_coro::executor, length);
  co_await timer.async_wait(net::useTask);
}

// Takes a challenge out of its responder when the authorization is over, however it ended.
class Published {
 public:
  // `key` must be the one the responder was given: the name for TLS-ALPN-01, the token for
  // HTTP-01. The responder chosen by `tlsAlpn` must not be null and must outlive this object.
  Published(const Responders& responders, bool tlsAlpn, std::string key)
      : responders_(responders), tlsAlpn_(tlsAlpn), key_(std::move(key)) {}
  ~Published() {
    if (tlsAlpn_) {
      responders_.tlsAlpn->remove(key_);
    } else {
      responders_.http->remove(key_);
    }
  }
  // A copy would withdraw the answer when it went out of scope, while the server might still be
  // validating.
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

 private:
  Responders responders_;
  bool tlsAlpn_;
  std::string key_;
};

}  // namespace

// With type "a:b", detail "slow down" and status 429 this reads "a:b: slow down (HTTP 429)".
std::string Problem::text() const {
  std::string out = type.empty() ? detail : type + ": " + detail;
  if (status != 0) out += " (HTTP " + std::to_string(status) + ")";
  return out;
}

// Checks the directory URL and the trust settings up front, so that a wrong setting shows here and
// not at the first request.
Result<AcmeClient> AcmeClient::make(AcmeSettings settings, EcKey accountKey) {
  if (!parseHttpsUrl(settings.directoryUrl)) return failPlain("the ACME directory must be an https URL");
  auto https = HttpsClient::make(settings.trust);
  if (!https) return fail(https.error());
  return AcmeClient(std::move(settings), std::move(accountKey), std::move(*https));
}

// An error here means that no complete answer came; an answer of any HTTP status is a value, and
// judging the status is left to the caller.
net::Task<AcmeResult<HttpsResponse>> AcmeClient::send(const HttpsRequest& request) {
  auto response = co_await https_.exchange(request, settings_.requestTimeout);
  if (!response) co_return failLocal(response.error().text());
  // Error answers count too: the nonce that comes with a badNonce is what post() signs its second
  // attempt with.
  if (std::string nonce = response->header("replay-nonce"); !nonce.empty()) nonce_ = std::move(nonce);
  co_return std::move(*response);
}

net::Task<AcmeResult<void>> AcmeClient::loadDirectory() {
  // Fetched once per client. A failed load leaves directory_ unset, so the next call tries again.
  if (directory_) co_return AcmeResult<void>{};
  // Requests are named before they are awaited: GCC 12 destroys a braced temporary argument of
  // a coroutine twice.
  const HttpsRequest request{HttpsRequest::Method::get, settings_.directoryUrl, "", ""};
  auto response = co_await send(request);
  if (!response) co_return std::unexpected(response.error());
  if (response->status != 200) co_return std::unexpected(problemOf(*response));
  json::Object body = bodyObject(*response);
  Directory directory{stringMember(body, "newNonce"), stringMember(body, "newAccount"), stringMember(body, "newOrder")};
  // Checked before directory_ is set, so a loaded directory always has all three URLs and later
  // code uses them untested.
  if (directory.newNonce.empty() || directory.newAccount.empty() || directory.newOrder.empty()) {
    co_return failLocal("the ACME directory at " + settings_.directoryUrl +
                        " names no newNonce, newAccount or newOrder");
  }
  directory_ = std::move(directory);
  co_return AcmeResult<void>{};
}

net::Task<AcmeResult<AcmeClient::Reply>> AcmeClient::post(const std::string& url,
                                                          const std::optional<json::Value>& payload) {
  if (auto loaded = co_await loadDirectory(); !loaded) co_return std::unexpected(loaded.error());
  // One more try after a badNonce, with the fresh nonce that answer carried.
  for (int attempt = 0;; ++attempt) {
    // send() fills nonce_ as a side effect, so the answer itself is looked at only for a transport
    // failure.
    if (nonce_.empty()) {
      const HttpsRequest request{HttpsRequest::Method::head, directory_->newNonce, "", ""};
      auto fresh = co_await send(request);
      if (!fresh) co_return std::unexpected(fresh.error());
      if (nonce_.empty()) co_return failLocal("the ACME server's newNonce gave no Replay-Nonce");
    }
    // The exchange empties nonce_ as it is spent, since a server accepts a nonce once. If the
    // request then fails without an answer, nonce_ stays empty and the next post() asks for a
    // fresh one.
    std::string body = signedRequest(key_, JwsHeader{std::exchange(nonce_, ""), url, kid_}, payload);
    // Without a payload this is a fetch, either of a JSON object or of the certificate chain, so
    // both types are accepted.
    const HttpsRequest request{HttpsRequest::Method::post, url, std::move(body),
                               payload ? "" : "application/pem-certificate-chain, application/json"};
    auto response = co_await send(request);
    if (!response) co_return std::unexpected(response.error());
    if (response->status < 400) co_return Reply{*response, bodyObject(*response)};
    Problem problem = problemOf(*response);
    // Only the first attempt may go round again. A second badNonce, or any other problem, goes to
    // the caller, which bounds the loop at two signed requests.
    if (problem.type != kBadNonce || attempt > 0) co_return std::unexpected(std::move(problem));
  }
}

net::Task<AcmeResult<json::Object>> AcmeClient::pollWhile(const std::string& url,
                                                          std::span<const std::string_view> waiting) {
  // The limit covers the whole wait, requests included, and not each look at the object.
  const auto until = std::chrono::steady_clock::now() + settings_.validationTimeout;
  for (;;) {
    auto reply = co_await post(url, std::nullopt);
    if (!reply) co_return std::unexpected(reply.error());
    std::string status = stringMember(reply->body, "status");
    // A status that is missing or unknown also ends the wait, so callers must still check for
    // "valid" themselves.
    if (std::find(waiting.begin(), waiting.end(), status) == waiting.end()) co_return std::move(reply->body);
    std::chrono::seconds wait = retryAfterOf(reply->response);
    // No pause named, or 0, becomes 1 s; 5 s stays 5 s; 30 s is cut to 10 s.
    wait = std::clamp(wait == std::chrono::seconds(0) ? kDefaultPollPause : wait, kDefaultPollPause, kLongestPollPause);
    // Gives up before a pause that would overrun the limit: with 120 s allowed and 115 s gone, a
    // 10 s pause would end at 125 s, so the failure comes at once.
    if (std::chrono::steady_clock::now() + wait > until) {
      co_return failLocal(url + " is still " + status + " after " +
                          std::to_string(settings_.validationTimeout.count()) + " s");
    }
    co_await pause(wait);
  }
}

net::Task<AcmeResult<std::string>> AcmeClient::account(bool onlyReturnExisting) {
  // post() loads the directory too, but directory_->newAccount is read before post() runs, so it
  // has to be there already.
  if (auto loaded = co_await loadDirectory(); !loaded) co_return std::unexpected(loaded.error());
  json::Object payload;
  if (onlyReturnExisting) {
    payload.emplace("onlyReturnExisting", true);
  } else {
    payload.emplace("termsOfServiceAgreed", true);
    json::Array contact(settings_.contact.begin(), settings_.contact.end());
    if (!contact.empty()) payload.emplace("contact", std::move(contact));
  }
  kid_.clear();  // newAccount is signed with the key itself
  const std::optional<json::Value> body = json::Value(std::move(payload));
  auto reply = co_await post(directory_->newAccount, body);
  if (!reply) co_return std::unexpected(reply.error());
  std::string location = reply->response.header("location");
  if (location.empty()) co_return failLocal("the ACME server gave the account no URL");
  // Later requests are signed under this URL. A failed call leaves kid_ empty, and obtain() then
  // makes the account anew.
  kid_ = location;
  co_return location;
}

// Proves control of one name: publishes the proof, tells the server to look, and waits for its
// verdict. `responders` must have at least one responder set, which obtain() checks.
net::Task<AcmeResult<void>> AcmeClient::authorize(const std::string& authorizationUrl, const Responders& responders) {
  auto authorization = co_await post(authorizationUrl, std::nullopt);
  if (!authorization) co_return std::unexpected(authorization.error());
  std::string status = stringMember(authorization->body, "status");
  // A server may reuse an earlier validation; nothing needs to be published then.
  if (status == "valid") co_return AcmeResult<void>{};
  if (status != "pending") co_return std::unexpected(validationProblem(authorization->body));
  const json::Object* identifier = objectMember(authorization->body, "identifier");
  std::string name = identifier ? stringMember(*identifier, "value") : "";

  // The challenge this program answers: TLS-ALPN-01 where it can, HTTP-01 otherwise.
  const json::Object* chosen = responders.tlsAlpn ? findChallenge(authorization->body, "tls-alpn-01") : nullptr;
  // Reached with a null `chosen` either because there is no TLS-ALPN-01 responder or because the
  // server does not offer that challenge.
  if (chosen == nullptr && responders.http != nullptr) chosen = findChallenge(authorization->body, "http-01");
  if (chosen == nullptr || name.empty()) {
    co_return failLocal("the ACME server offers " + name + " no challenge this program answers");
  }
  std::string token = stringMember(*chosen, "token");
  std::string challengeUrl = stringMember(*chosen, "url");
  if (token.empty() || challengeUrl.empty()) co_return failLocal("a challenge for " + name + " without token or URL");

  // Read from the chosen challenge, so that publishing and withdrawing use the same responder.
  const bool tlsAlpn = stringMember(*chosen, "type") == "tls-alpn-01";
  std::string proof = keyAuthorization(token, key_);
  if (tlsAlpn) {
    // A refused add returns before `published` exists, so nothing is withdrawn that was not put in
    // place.
    if (auto added = responders.tlsAlpn->add(name, proof); !added) co_return failLocal(added.error().text());
  } else {
    responders.http->add(token, proof);
  }
  // From here on each way out, a timeout included, withdraws the answer. It must live until
  // pollWhile() is done, because the server may connect at any moment until then.
  Published published(responders, tlsAlpn, tlsAlpn ? name : token);
  // An empty object tells the server to start validating; no payload at all would merely fetch the
  // challenge. It is sent after the answer is published, since the server may check at once.
  const std::optional<json::Value> ready = json::Value(json::Object{});
  if (auto started = co_await post(challengeUrl, ready); !started) {
    co_return std::unexpected(started.error());
  }
  // The authorization is polled rather than the challenge, as its status is what decides whether
  // the order can go on.
  auto finished = co_await pollWhile(authorizationUrl, kValidating);
  if (!finished) co_return std::unexpected(finished.error());
  if (stringMember(*finished, "status") != "valid") co_return std::unexpected(validationProblem(*finished));
  co_return AcmeResult<void>{};
}

net::Task<AcmeResult<Issued>> AcmeClient::obtain(std::vector<std::string> names, EcKey certificateKey,
                                                 Responders responders) {
  // Both preconditions are checked before any request, so a call that cannot succeed leaves no
  // account or order on the server.
  if (names.empty()) co_return failLocal("a certificate needs a name");
  if (responders.tlsAlpn == nullptr && responders.http == nullptr) co_return failLocal("no challenge responder");
  // A kid_ that is set means account() has succeeded, and so directory_ is loaded too; the
  // directory_->newOrder below relies on this.
  if (kid_.empty()) {
    if (auto made = co_await account(); !made) co_return std::unexpected(made.error());
  }
  json::Array identifiers;
  for (std::string& name : names) {
    // Lowered in place, so the order and the certificate request further down carry the same
    // spelling: "Relay.Example" is "relay.example" in both.
    name = asciiLowerCase(name);
    identifiers.emplace_back(json::Object{{"type", "dns"}, {"value", name}});
  }
  const std::optional<json::Value> newOrder = json::Value(json::Object{{"identifiers", std::move(identifiers)}});
  auto order = co_await post(directory_->newOrder, newOrder);
  if (!order) co_return std::unexpected(order.error());
  std::string orderUrl = order->response.header("location");
  std::string finalizeUrl = stringMember(order->body, "finalize");
  const json::Array& authorizations = arrayMember(order->body, "authorizations");
  // The order's own URL comes in the Location header alone, and it is needed for polling after
  // finalization.
  if (orderUrl.empty() || finalizeUrl.empty() || authorizations.empty()) {
    co_return failLocal("the ACME server's order has no URL, finalize or authorizations");
  }
  // One name at a time; the first that fails ends the whole call, since an order needs all its
  // authorizations valid.
  for (const json::Value& authorization : authorizations) {
    if (!authorization.isString()) co_return failLocal("an order's authorization is not a URL");
    if (auto done = co_await authorize(*authorization.string(), responders); !done) {
      co_return std::unexpected(done.error());
    }
  }

  // Signed with the certificate's key, whereas the requests that carry it are signed with the
  // account key.
  auto request = certificateRequest(certificateKey, names);
  if (!request) co_return failLocal(request.error().text());
  const std::optional<json::Value> finalize = json::Value(json::Object{{"csr", base64URL(*request)}});
  auto finalized = co_await post(finalizeUrl, finalize);
  if (!finalized) co_return std::unexpected(finalized.error());
  // Issuance may go on after the finalize answer, so the order is polled and that answer's body is
  // not used.
  auto issued = co_await pollWhile(orderUrl, kIssuing);
  if (!issued) co_return std::unexpected(issued.error());
  std::string certificateUrl = stringMember(*issued, "certificate");
  if (stringMember(*issued, "status") != "valid" || certificateUrl.empty()) {
    // The order's own error says more than its status and is preferred when there is one.
    if (const json::Object* error = objectMember(*issued, "error")) co_return std::unexpected(problemIn(*error));
    co_return failLocal("the order ended " + stringMember(*issued, "status"));
  }

  auto chain = co_await post(certificateUrl, std::nullopt);
  if (!chain) co_return std::unexpected(chain.error());
  // Reading the facts also proves that the body holds a certificate; anything else is a failure
  // here and never reaches the caller as a chain.
  auto facts = readCertificateFacts(chain->response.body);
  if (!facts) co_return failLocal("the ACME server's certificate: " + facts.error().text());
  co_return Issued{std::move(chain->response.body), std::move(*facts)};
}

}  // namespace tavrin::acme
