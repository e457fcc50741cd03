// The client against Debian's pebble and pebble-challtestsrv in a network namespace of the test's
// own: pebble's validation resolves the name through challtestsrv's DNS, which answers with an
// address where a TLS-ALPN-01 responder of this library listens on port 443.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "accept_loop.hpp"
#include "acme/client.hpp"
#include "acme/renewal.hpp"
#include "support/loopback.hpp"
#include "support/private_network.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace tavrin::acme {
namespace {

constexpr const char* kName = "relay.acme.test";
// Fixed ports can be used because the fixture first enters a private network, where no other
// program of the machine holds them. The configuration, the command lines and the client's URLs
// all take them from here.
constexpr int kDirectoryPort = 14000;
constexpr int kManagementPort = 15000;
constexpr int kDnsPort = 8053;
constexpr int kChallengeManagementPort = 8055;
const std::vector<std::string> kNames{kName};

// Runs a coroutine of the client to its end on an io_context of its own.
template <class T>
T runToEnd(net::Task<T> task) {
  // run() returns once the coroutine has finished, as nothing else is queued on this context. An
  // exception leaves `out` empty and becomes a runtime_error here, so a test sees either a result
  // or a throw.
  net::asio::io_context io;
  std::optional<T> out;
  net::asio::co_spawn(io, std::move(task), [&out](std::exception_ptr thrown, T value) {
    if (!thrown) out = std::move(value);
  });
  io.run();
  if (!out) throw std::runtime_error("the client's coroutine threw");
  return std::move(*out);
}

// Answers TLS-ALPN-01 handshakes on kPrivateAddress:443 from its responder, then closes each
// connection; every other hello is refused, as nothing else is served here.
class ChallengePort {
 public:
  // Holds only a reference, so the responder must be declared before this object and outlive it;
  // the accept thread uses it until the destructor has joined that thread.
  explicit ChallengePort(const TlsAlpnResponder& responder)
      : responder_(responder),
        context_(ownContext()),
        loop_(test::kPrivateAddress, 443, [this](int fd) { serve(fd); }) {}
  // Atomic because the accept thread counts while the test reads.
  int answered() const { return answered_.load(); }

 private:
  // No certificate is loaded into this context, so a handshake can succeed only if the responder
  // supplies what it needs during the ClientHello callback.
  static std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ownContext() {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_set_client_hello_cb(
        context.get(),
        [](SSL* ssl, int* alert, void*) {
          // The callback is a plain function pointer and captures nothing; it finds its object
          // through the app data that serve sets on each SSL.
          auto* self = static_cast<ChallengePort*>(SSL_get_app_data(ssl));
          if (self->responder_.answer(ssl) == HelloAnswer::answered) return SSL_CLIENT_HELLO_SUCCESS;
          *alert = SSL_AD_UNRECOGNIZED_NAME;
          // Ends the handshake with the alert set above, so SSL_accept fails in serve and the
          // connection is not counted.
          return SSL_CLIENT_HELLO_ERROR;
        },
        nullptr);
    return context;
  }

  void serve(int connection) {
    SSL* ssl = SSL_new(context_.get());
    // Must come before SSL_accept, which runs the ClientHello callback that reads this pointer.
    SSL_set_app_data(ssl, this);
    SSL_set_fd(ssl, connection);
    if (SSL_accept(ssl) == 1) {
      // Counts completed handshakes only. No application data follows, because a TLS-ALPN-01
      // validation ends with the handshake.
      ++answered_;
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  const TlsAlpnResponder& responder_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  std::atomic<int> answered_{0};
  AcceptLoop loop_;  // last: it serves with the members above
};

// Answers HTTP-01 on kPrivateAddress:80 from its token table: the key authorization, or 404.
class HttpChallengePort {
 public:
  explicit HttpChallengePort(const HttpTokens& tokens)
      : tokens_(tokens), loop_(test::kPrivateAddress, 80, [this](int fd) { serve(fd); }) {}
  int answered() const { return answered_.load(); }

 private:
  // Plain HTTP on the raw descriptor. The accept loop closes the connection after each return, so
  // the early one on a closed or timed-out read leaks nothing.
  void serve(int connection) {
    std::string request;
    char piece[2048];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(connection, piece, sizeof piece);
      if (n <= 0) return;
      request.append(piece, static_cast<std::size_t>(n));
    }
    // For "GET /x HTTP/1.1" start is 4 and the next space is at 6, so the target is the 2
    // characters "/x".
    std::size_t start = request.find(' ') + 1;
    auto body = tokens_.answer(request.substr(start, request.find(' ', start) - start));
    // Unknown targets get the 404 and are not counted, so answered() shows that a stored token was
    // really fetched.
    if (body) ++answered_;
    std::string text = std::string(body ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                       "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(body ? body->size() : 0) + "\r\n\r\n" + body.value_or("");
    (void)::write(connection, text.data(), text.size());
  }

  const HttpTokens& tokens_;
  std::atomic<int> answered_{0};
  // Must stay the last member: its constructor starts the thread that calls serve, and its
  // destructor joins that thread before tokens_ and answered_ go away.
  AcceptLoop loop_;
};

// Each test gets its own directory and its own pair of servers. The tests call startPebble
// themselves because they choose the address that DNS gives.
class AcmePebble : public ::testing::Test {
 protected:
  // A machine without the programs, or one that does not allow the private network, skips these
  // tests instead of failing them.
  void SetUp() override {
    for (const char* program : {"/usr/bin/pebble", "/usr/bin/pebble-challtestsrv"}) {
      if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not installed (Debian's pebble)";
    }
    // Has to precede the listeners and both child processes: the children inherit the network they
    // are started in, and ports 80 and 443 are bound there.
    if (std::string why = test::enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << "pebble tests: " << why;
    // As in the programs: a validation server that hangs up first is no reason to die.
    ::signal(SIGPIPE, SIG_IGN);
  }

  // Pebble validating on port 443, its DNS from challtestsrv answering every name with `address`.
  void startPebble(const std::string& address) {
    // Pebble's own HTTPS endpoints use the test server certificate, which is why settings() trusts
    // the test CA. The certificates pebble issues come from a different root.
    const auto& certs = test::testCerts();
    test::writeFile(dir_ / "pebble.json", R"({"pebble": {
      "listenAddress": "127.0.0.1:)" + std::to_string(kDirectoryPort) +
                                              R"(",
      "managementListenAddress": "127.0.0.1:)" +
                                              std::to_string(kManagementPort) + R"(",
      "certificate": ")" + certs.serverCert + R"(",
      "privateKey": ")" + certs.serverKey + R"(",
      "httpPort": 80, "tlsPort": 443, "ocspResponderURL": "", "externalAccountBindingRequired": false}})");
    // Validation at once, no nonce refused at random (the badNonce retry is one), no
    // authorization reused from an earlier order.
    ::setenv("PEBBLE_VA_NOSLEEP", "1", 1);
    ::setenv("PEBBLE_WFE_NONCEREJECT", "0", 1);
    ::setenv("PEBBLE_AUTHZREUSE", "0", 1);
    // Every name resolves to `address`, so this argument alone decides where pebble's validation
    // connects. Pebble is pointed at this server by -dnsserver below.
    dns_.emplace(
        std::vector<std::string>{"/usr/bin/pebble-challtestsrv", "-dns01", "127.0.0.1:" + std::to_string(kDnsPort),
                                 "-http01", "", "-https01", "", "-tlsalpn01", "", "-management",
                                 "127.0.0.1:" + std::to_string(kChallengeManagementPort), "-defaultIPv4", address,
                                 "-defaultIPv6", ""},
        dir_ / "challtestsrv.log");
    pebble_.emplace(std::vector<std::string>{"/usr/bin/pebble", "-config", dir_ / "pebble.json", "-dnsserver",
                                             "127.0.0.1:" + std::to_string(kDnsPort)},
                    dir_ / "pebble.log");
    // Starting a process does not mean it listens yet. Each port gets up to 20 s, and a failure
    // prints that program's log, which usually says why.
    ASSERT_TRUE(test::waitForPort(kChallengeManagementPort, 20000)) << test::readFile(dir_ / "challtestsrv.log");
    ASSERT_TRUE(test::waitForPort(kDirectoryPort, 20000)) << test::readFile(dir_ / "pebble.log");
  }

  AcmeSettings settings() const {
    AcmeSettings out;
    out.directoryUrl = "https://127.0.0.1:" + std::to_string(kDirectoryPort) + "/dir";
    out.trust = net::ClientTrust::caFile(test::testCerts().caFile);
    out.contact = {"mailto:operator@relay.acme.test"};
    out.requestTimeout = std::chrono::seconds(10);
    // Much longer than the limit for a single request, as a validation takes several requests
    // while the client waits for the server's verdict.
    out.validationTimeout = std::chrono::seconds(60);
    return out;
  }

  std::string logs() { return test::readFile(dir_ / "pebble.log") + test::readFile(dir_ / "challtestsrv.log"); }

  // Declared before the processes, so it is destroyed after them: their configuration and logs
  // stay in place until both are gone.
  test::TempDir dir_;
  std::optional<test::BackgroundProcess> dns_;
  std::optional<test::BackgroundProcess> pebble_;
};

// Null if the text holds no readable certificate, which callers must check. The BIO reads from
// `pem` without copying it; the returned certificate no longer depends on that text.
std::unique_ptr<X509, decltype(&X509_free)> firstCertificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free};
}

// Whether the chain's first certificate leads to `rootPem` through the certificates after it.
bool chainsTo(const std::string& chainPem, const std::string& rootPem) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> roots(X509_STORE_new(), X509_STORE_free);
  auto root = firstCertificate(rootPem);
  // The store takes its own reference to the root, so `root` may be freed independently.
  if (!root || X509_STORE_add_cert(roots.get(), root.get()) != 1) return false;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())),
                                                BIO_free);
  // Owns the certificates pushed into it: sk_X509_pop_free frees each of them and then the list.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> rest(
      sk_X509_new_null(), [](STACK_OF(X509) * list) { sk_X509_pop_free(list, X509_free); });
  // The first read takes the leaf. The loop goes on in the same BIO, so it collects the
  // certificates after the leaf until none is left.
  std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(rest.get(), next);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  // Only `roots` is trusted; the certificates in `rest` may link the leaf to the root but cannot
  // serve as an anchor themselves. `check` is declared last and so freed first, while all it
  // refers to still exists.
  return leaf && X509_STORE_CTX_init(check.get(), roots.get(), leaf.get(), rest.get()) == 1 &&
         X509_verify_cert(check.get()) == 1;
}

TEST_F(AcmePebble, ObtainsACertificateThroughTlsAlpn01ThatChainsToPebblesRoot) {
  startPebble(test::kPrivateAddress);
  TlsAlpnResponder responder;
  ChallengePort port(responder);
  EcKey accountKey = EcKey::generate();
  EcKey certificateKey = EcKey::generate();
  auto client = AcmeClient::make(settings(), accountKey);
  ASSERT_TRUE(client.has_value()) << client.error().text();

  // The null leaves the client without an HTTP-01 responder, so success can come only through port
  // 443.
  auto issued = runToEnd(client->obtain(kNames, certificateKey, Responders{&responder, nullptr}));
  ASSERT_TRUE(issued.has_value()) << issued.error().text() << "\n" << logs();
  // A lower bound, since a server may validate the same name over several connections.
  EXPECT_GE(port.answered(), 1);
  EXPECT_EQ(issued->facts.names, std::vector<std::string>{kName});
  EXPECT_LT(issued->facts.notBefore, issued->facts.notAfter);
  EXPECT_FALSE(issued->facts.issuer.empty());
  auto leaf = firstCertificate(issued->chainPem);
  ASSERT_TRUE(leaf);
  // Shows that the certificate carries the key passed to obtain and not the account's key.
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(leaf.get()), certificateKey.get()), 1);
  // The challenge is no longer answered once its authorization is over.
  EXPECT_FALSE(responder.contextFor(HelloRequest{kName, true}));

  // Pebble makes a new root at each start, so the root has to be fetched from the running
  // instance, through its management port.
  auto https = HttpsClient::make(net::ClientTrust::caFile(test::testCerts().caFile));
  ASSERT_TRUE(https.has_value());
  auto root = runToEnd(
      https->exchange(HttpsRequest{HttpsRequest::Method::get,
                                   "https://127.0.0.1:" + std::to_string(kManagementPort) + "/roots/0", "", ""},
                      std::chrono::seconds(10)));
  ASSERT_TRUE(root.has_value()) << root.error().text();
  ASSERT_EQ(root->status, 200);
  EXPECT_TRUE(chainsTo(issued->chainPem, root->body));
  // The counter-check: chainsTo must also be able to say no, here for the CA that signed only
  // pebble's HTTPS certificate.
  EXPECT_FALSE(chainsTo(issued->chainPem, test::testCerts().caPem));

  // The same key finds its account again; a key the server never saw has none.
  auto again = AcmeClient::make(settings(), accountKey);
  ASSERT_TRUE(again.has_value());
  // With `true` the client only looks an account up. The stranger below shows the other side: an
  // unknown key gets an error and no new account.
  auto existing = runToEnd(again->account(true));
  ASSERT_TRUE(existing.has_value()) << existing.error().text();
  auto stranger = AcmeClient::make(settings(), EcKey::generate());
  ASSERT_TRUE(stranger.has_value());
  auto none = runToEnd(stranger->account(true));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().type, "urn:ietf:params:acme:error:accountDoesNotExist");
}

// Nothing listens on port 443 here and the TLS-ALPN-01 responder is null, so the certificate can
// be issued only if pebble fetches the token over port 80.
TEST_F(AcmePebble, FallsBackToHttp01WhereOnlyPort80IsAnswered) {
  startPebble(test::kPrivateAddress);
  HttpTokens tokens;
  HttpChallengePort port(tokens);
  auto client = AcmeClient::make(settings(), EcKey::generate());
  ASSERT_TRUE(client.has_value());
  auto issued = runToEnd(client->obtain(kNames, EcKey::generate(), Responders{nullptr, &tokens}));
  ASSERT_TRUE(issued.has_value()) << issued.error().text() << "\n" << logs();
  EXPECT_GE(port.answered(), 1);
  EXPECT_EQ(issued->facts.names, kNames);
}

TEST_F(AcmePebble, AFailedValidationIsReportedOnceAndPausesTheNextAttempt) {
  struct Case {
    const char* what;
    std::string dnsAnswer;
    bool responderListens;
  } cases[] = {
      {"responder offline", test::kPrivateAddress, false},
      {"DNS answers another address", "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The servers of the case before hold the same fixed ports and the old DNS answer, so both
    // must be gone before startPebble runs again.
    pebble_.reset();
    dns_.reset();
    startPebble(c.dnsAnswer);
    TlsAlpnResponder responder;
    // Declared after `responder`, so the accept thread is joined before the responder it refers to
    // is destroyed.
    std::optional<ChallengePort> port;
    if (c.responderListens) port.emplace(responder);
    auto client = AcmeClient::make(settings(), EcKey::generate());
    ASSERT_TRUE(client.has_value());

    auto started = std::chrono::steady_clock::now();
    auto issued = runToEnd(client->obtain(kNames, EcKey::generate(), Responders{&responder, nullptr}));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(issued.has_value()) << logs();
    EXPECT_TRUE(issued.error().type.starts_with("urn:ietf:params:acme:error:")) << issued.error().text();
    // The validation went where the DNS answer pointed, and came back as pebble's words.
    EXPECT_NE(issued.error().detail.find(c.dnsAnswer + ":443"), std::string::npos) << issued.error().text();
    // Shows that the client took the server's verdict as soon as it came and did not wait out its
    // own 60 s limit.
    EXPECT_LT(took, settings().validationTimeout);
    if (port) {
      // The listener was up all the time, yet the validation never reached it, which proves that
      // the wrong address caused the failure.
      EXPECT_EQ(port->answered(), 0);
    }
    // A failed authorization must withdraw its challenge just as a successful one does.
    EXPECT_FALSE(responder.contextFor(HelloRequest{kName, true}));

    const auto now = Clock::now();
    // The bound is a minimum: a longer retryAfter in the error may push the next attempt further
    // out, but nothing may bring it closer.
    EXPECT_GE(nextAttempt(RenewalState{{}, {}, 1, issued.error().retryAfter}, now), now + kFirstRetryPause);
  }
}

// Uses no fixture, so it needs neither pebble nor a private network and also runs where the other
// tests are skipped.
TEST(AcmeDirectory, ADirectoryThatIsDownOrSilentIsAnErrorInTime) {
  // A port that takes connections into its backlog and never answers them.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind picks a free one and getsockname below reads which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes TCP connections up to the backlog without any accept call. The client
  // therefore connects, sends its TLS hello and waits for an answer that never comes.
  ASSERT_EQ(::listen(silent, 16), 0);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  const int silentPort = ntohs(address.sin_port);
  // Asked for while `silent` still holds its port, so the two cases cannot end up on the same one.
  const int closedPort = test::freePort();

  struct Case {
    const char* what;
    int port;
  } cases[] = {{"nothing listens", closedPort}, {"it never answers", silentPort}};
  for (const auto& c : cases) {
    AcmeSettings settings;
    settings.directoryUrl = "https://127.0.0.1:" + std::to_string(c.port) + "/dir";
    settings.trust = net::ClientTrust::caFile(test::testCerts().caFile);
    // This limit is what ends the silent case; a closed port is refused at once.
    settings.requestTimeout = std::chrono::seconds(2);
    auto client = AcmeClient::make(settings, EcKey::generate());
    ASSERT_TRUE(client.has_value()) << c.what;
    TlsAlpnResponder responder;
    auto started = std::chrono::steady_clock::now();
    auto issued = runToEnd(client->obtain(kNames, EcKey::generate(), Responders{&responder, nullptr}));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(issued.has_value()) << c.what;
    // 0 means that no HTTP answer arrived, which sets these errors apart from a refusal by a
    // server.
    EXPECT_EQ(issued.error().status, 0) << c.what;
    // The error must name the host and port it failed on, so that its text alone tells which
    // endpoint to look at.
    EXPECT_NE(issued.error().detail.find("127.0.0.1:" + std::to_string(c.port)), std::string::npos)
        << c.what << ": " << issued.error().text();
    // Bounded by the request's time limit (with room for a slow machine), not by the test's.
    EXPECT_LT(took, std::chrono::seconds(30)) << c.what;
  }
  ::close(silent);
}

}  // namespace
}  // namespace tavrin::acme
