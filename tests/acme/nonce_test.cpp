// How the client meets a server's refusals, against a scripted ACME server on loopback: a
// badNonce is retried once with the nonce that answer carried, and never again; a rate limit is
// not retried at all and hands its Retry-After on.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accept_loop.hpp"
#include "acme/client.hpp"
#include "base64url.hpp"
#include "core/json.hpp"
#include "net/tls_context.hpp"
#include "support/test_certs.hpp"

namespace tavrin::acme {
namespace {

// readRequest fills this from one HTTP message. Of the headers only Content-Length is looked at,
// and none is kept, since the script decides by target and body alone.
struct Request {
  std::string method, target, body;
};
// serve writes the status line, Content-Length and Connection itself, so `headers` holds only what
// a case adds. A line there without its \r\n would run into the Content-Length that follows it.
struct Answer {
  int status = 200;
  std::string headers;  // extra header lines, each ending in \r\n
  std::string body;
};

// HTTPS on 127.0.0.1, each request answered by `script` on a connection of its own.
class ScriptedServer {
 public:
  // The accept thread starts inside this constructor and calls `script` from then on, so whatever
  // the script captures by reference must outlive the server.
  explicit ScriptedServer(std::function<Answer(const Request&)> script)
      : script_(std::move(script)), context_(serverContext()), loop_("127.0.0.1", 0, [this](int fd) { serve(fd); }) {}
  std::string base() const { return "https://127.0.0.1:" + std::to_string(loop_.port()); }

 private:
  static net::TlsContext serverContext() {
    const auto& certs = test::testCerts();
    auto context = net::buildServerContext({certs.serverCert, certs.serverKey, ""});
    if (!context) throw std::runtime_error("server context: " + context.error().reason);
    return *context;
  }

  // Runs on the accept loop's thread. The loop keeps ownership of `connection`: SSL_set_fd does
  // not make SSL_free close it, and the loop closes it after this returns. A failed handshake or a
  // request cut short gets no answer.
  void serve(int connection) {
    SSL* ssl = SSL_new(context_.get());
    SSL_set_fd(ssl, connection);
    if (SSL_accept(ssl) == 1) {
      if (auto request = readRequest(ssl)) {
        Answer answer = script_(*request);
        // A HEAD answer announces the body's length but leaves the body out, as HTTP demands.
        std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\n" + answer.headers +
                           "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" +
                           (request->method == "HEAD" ? "" : answer.body);
        SSL_write(ssl, text.data(), static_cast<int>(text.size()));
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
  }

  // Gives nullopt when the peer closes, or the socket's 5 s limit passes, before the header or the
  // announced body is complete.
  static std::optional<Request> readRequest(SSL* ssl) {
    std::string text;
    char piece[4096];
    std::size_t end = std::string::npos;
    while ((end = text.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(ssl, piece, sizeof piece);
      if (n <= 0) return std::nullopt;
      text.append(piece, static_cast<std::size_t>(n));
    }
    Request request;
    std::size_t space = text.find(' ');
    request.method = text.substr(0, space);
    // For "HEAD /nonce HTTP/1.1" the spaces are at 4 and 11, so this takes 11 - 4 - 1 = 6
    // characters from 5: "/nonce".
    request.target = text.substr(space + 1, text.find(' ', space + 1) - space - 1);
    std::size_t bodyLength = 0;
    // `at < end` keeps a match inside the body from counting as a header; 16 is the length of
    // "Content-Length: ". Without the header the body length stays 0.
    if (std::size_t at = text.find("Content-Length: "); at != std::string::npos && at < end) {
      bodyLength = std::stoul(text.substr(at + 16));
    }
    // The last read may already have brought part of the body along, so the loop below fetches
    // only what is still short of bodyLength.
    request.body = text.substr(end + 4);
    while (request.body.size() < bodyLength) {
      int n = SSL_read(ssl, piece, sizeof piece);
      if (n <= 0) return std::nullopt;
      request.body.append(piece, static_cast<std::size_t>(n));
    }
    return request;
  }

  std::function<Answer(const Request&)> script_;
  net::TlsContext context_;
  AcceptLoop loop_;  // last: it serves with the members above
};

// The nonce a signed request carried in its protected header.
std::string nonceOf(const std::string& body) {
  // The body is a JSON object whose `protected` member is base64url text of another JSON object,
  // and that one holds the nonce. A missing piece gives "", which the test's check for empty
  // nonces then reports.
  auto jws = decodeJSON(body);
  if (!jws || !jws->isObject() || !jws->find("protected") || !jws->find("protected")->isString()) return "";
  std::string decoded = base64URLDecode(*jws->find("protected")->string());
  auto header = decodeJSON(decoded);
  const json::Value* nonce = header ? header->find("nonce") : nullptr;
  return nonce && nonce->isString() ? *nonce->string() : "";
}

TEST(AcmeRefusals, BadNonceIsRetriedOnceWithTheFreshNonceAndOtherProblemsNotAtAll) {
  ::signal(SIGPIPE, SIG_IGN);  // as in the programs
  struct Case {
    const char* what;
    // 5 is more than the posts expected in any case, so a client that kept retrying would show up
    // as too high a count.
    int refusals;  // how many newAccount posts in a row are refused
    int status;
    std::string type;
    std::string retryAfter;
    bool succeeds;
    int posts;
  } cases[] = {
      {"one badNonce", 1, 400, "urn:ietf:params:acme:error:badNonce", "", true, 2},
      {"badNonce again", 5, 400, "urn:ietf:params:acme:error:badNonce", "", false, 2},
      {"rate limited", 5, 429, "urn:ietf:params:acme:error:rateLimited", "3600", false, 1},
      {"server error", 5, 500, "urn:ietf:params:acme:error:serverInternal", "", false, 1},
  };
  for (const auto& c : cases) {
    std::mutex mutex;
    std::vector<std::string> nonces;  // of each newAccount post
    int handed = 0;
    std::string base;
    ScriptedServer server([&](const Request& request) -> Answer {
      // The script runs on the server's thread while the test's own thread reads `nonces` at the
      // end.
      std::lock_guard lock(mutex);
      // Counts every request, the directory's too, although that answer does not send the nonce.
      // So the first post carries nonce-2 and its refusal hands out nonce-3.
      std::string fresh = "Replay-Nonce: nonce-" + std::to_string(++handed) + "\r\n";
      if (request.target == "/dir") {
        return {200, "Content-Type: application/json\r\n",
                R"({"newNonce":")" + base + R"(/nonce","newAccount":")" + base + R"(/account","newOrder":")" + base +
                    R"(/order"})"};
      }
      if (request.target == "/nonce") return {200, fresh, ""};
      nonces.push_back(nonceOf(request.body));
      // The current post is already in `nonces`: with refusals = 1 the first post (1 <= 1) is
      // refused and the second (2 <= 1 is false) gets the account.
      if (static_cast<int>(nonces.size()) <= c.refusals) {
        std::string retry = c.retryAfter.empty() ? "" : "Retry-After: " + c.retryAfter + "\r\n";
        return {c.status, fresh + retry + "Content-Type: application/problem+json\r\n",
                R"({"type":")" + c.type + R"(","detail":"refused by the script"})"};
      }
      return {201, fresh + "Location: " + base + "/acct/1\r\n", R"({"status":"valid"})"};
    });
    // The port is known only once the server listens, so the script reads `base` by reference. No
    // client exists yet that could ask for /dir before it is set.
    base = server.base();
    AcmeSettings settings;
    settings.directoryUrl = base + "/dir";
    settings.trust = net::ClientTrust::caFile(test::testCerts().caFile);
    settings.requestTimeout = std::chrono::seconds(10);
    auto client = AcmeClient::make(settings, EcKey::generate());
    ASSERT_TRUE(client.has_value()) << c.what;

    net::asio::io_context io;
    std::optional<AcmeResult<std::string>> account;
    // A coroutine that throws leaves `account` empty, which the ASSERT after run() tells apart
    // from an ACME error held in the result.
    net::asio::co_spawn(io, client->account(), [&account](std::exception_ptr thrown, AcmeResult<std::string> result) {
      if (!thrown) account = std::move(result);
    });
    io.run();
    ASSERT_TRUE(account.has_value()) << c.what;
    std::lock_guard lock(mutex);
    EXPECT_EQ(static_cast<int>(nonces.size()), c.posts) << c.what;
    EXPECT_EQ(account->has_value(), c.succeeds) << c.what;
    if (c.succeeds) {
      EXPECT_EQ(**account, base + "/acct/1") << c.what;
    } else {
      EXPECT_EQ(account->error().type, c.type) << c.what;
      EXPECT_EQ(account->error().detail, "refused by the script") << c.what;
      EXPECT_EQ(account->error().status, c.status) << c.what;
      EXPECT_EQ(account->error().retryAfter.count(), c.retryAfter.empty() ? 0 : std::stoi(c.retryAfter)) << c.what;
    }
    // Every post used a nonce the server had just handed out, none twice: the retry took the
    // one the refusal carried.
    for (std::size_t i = 0; i < nonces.size(); ++i) {
      EXPECT_FALSE(nonces[i].empty()) << c.what;
      if (i > 0) {
        EXPECT_NE(nonces[i], nonces[i - 1]) << c.what;
      }
    }
    if (nonces.size() == 2) {
      EXPECT_EQ(nonces[1], "nonce-3") << c.what;  // the directory, the nonce, the refusal: the third
    }
  }
}

}  // namespace
}  // namespace tavrin::acme
