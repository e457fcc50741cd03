// The one context builder of the engines and the manager: what it refuses, at which step and
// why, and that the contexts it builds verify what they say when a client meets a server (in
// memory, no sockets).
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "net/tls_context.hpp"
#include "support/test_certs.hpp"

namespace tavrin::net {
namespace {

using test::testCerts;

// The refusal rows rely on nothing existing at this path, so that opening it fails with ENOENT.
const std::string kMissing = "/nonexistent/tavrin-test.pem";

// Each refusal row breaks one of the three files and leaves the others good, so the step reported
// can have only one cause.
TEST(TlsContextBuilder, ServerRefusalsNameTheStepAndTheReason) {
  const auto& c = testCerts();
  // Taken from the library at run time instead of being spelled out, since the wording differs
  // between platforms. The builder must pass this text on for a file that is not there.
  const std::string noSuchFile = std::generic_category().message(ENOENT);
  struct Case {
    const char* what;
    ServerTlsFiles files;
    std::optional<TlsStep> failedStep;  // none: the context builds
    std::string reason;                 // when set, the reason given
  };
  // The files stand in the order chain, key, client CA; an empty client CA means that no client
  // certificate is required.
  const Case cases[] = {
      {"the certificate and its key", {c.serverCert, c.serverKey, ""}, std::nullopt, ""},
      {"client certificates required", {c.serverCert, c.serverKey, c.caFile}, std::nullopt, ""},
      {"missing chain file", {kMissing, c.serverKey, ""}, TlsStep::certificateChain, noSuchFile},
      {"a key as the chain", {c.notACert, c.serverKey, ""}, TlsStep::certificateChain, ""},
      {"missing key file", {c.serverCert, kMissing, ""}, TlsStep::privateKey, noSuchFile},
      {"a certificate as the key", {c.serverCert, c.serverCert, ""}, TlsStep::privateKey, ""},
      {"the key of another certificate", {c.serverCert, c.otherKey, ""}, TlsStep::keyMismatch, ""},
      // Loading alone would let this one through: it goes beside the certificate, not over its key.
      {"a key of another type", {c.serverCert, c.otherTypeKey, ""}, TlsStep::keyMismatch, ""},
      {"missing client CA file", {c.serverCert, c.serverKey, kMissing}, TlsStep::clientCa, noSuchFile},
      {"a client CA file holding a key only", {c.serverCert, c.serverKey, c.notACert}, TlsStep::clientCa, ""},
  };
  for (const Case& k : cases) {
    TlsContextResult built = buildServerContext(k.files);
    if (!k.failedStep) {
      // `*built` also catches a result that holds a null context. Such a result has no error, so
      // the message asks for one only when the build failed.
      EXPECT_TRUE(built && *built) << k.what << ": " << (built ? "" : built.error().reason);
      continue;
    }
    // An assertion, because the checks below read an error that exists only after a refusal.
    ASSERT_FALSE(built) << k.what;
    EXPECT_EQ(built.error().step, *k.failedStep) << k.what;
    // Rows without a fixed reason depend on the TLS library's wording, so they only rule out an
    // empty text and a placeholder.
    EXPECT_FALSE(built.error().reason.empty() || built.error().reason == "unknown error") << k.what;
    if (!k.reason.empty()) {
      EXPECT_EQ(built.error().reason, k.reason) << k.what;
    }
  }
}

// Whichever source the trust came from, a refusal is reported under the one step `trust`.
TEST(TlsContextBuilder, ClientRefusesTrustItCannotRead) {
  const auto& c = testCerts();
  struct Case {
    const char* what;
    ClientTrust trust;
    bool builds;
  };
  // Empty text has to be refused, not turned into a client without roots. The damaged block has
  // proper markers around a body that is no certificate, so finding the markers is not enough to
  // pass.
  const Case cases[] = {
      {"the system's store", ClientTrust::systemStore(), true},
      {"a CA file", ClientTrust::caFile(c.caFile), true},
      {"PEM text", ClientTrust::pemText(c.caPem), true},
      {"PEM text of two certificates", ClientTrust::pemText(c.otherPem + c.caPem), true},
      {"missing CA file", ClientTrust::caFile(kMissing), false},
      {"a CA file holding a key only", ClientTrust::caFile(c.notACert), false},
      {"text that is not PEM", ClientTrust::pemText("not pem"), false},
      {"no text", ClientTrust::pemText(""), false},
      {"a damaged certificate block", ClientTrust::pemText("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), false},
  };
  for (const Case& k : cases) {
    TlsContextResult built = buildClientContext(k.trust);
    if (k.builds) {
      EXPECT_TRUE(built && *built) << k.what << ": " << (built ? "" : built.error().reason);
    } else {
      ASSERT_FALSE(built) << k.what;
      EXPECT_EQ(built.error().step, TlsStep::trust) << k.what;
      EXPECT_FALSE(built.error().reason.empty()) << k.what;
    }
  }
}

// Whether each side's handshake completed when a client with `client` meets a server with
// `server` over a pair of memory buffers, the client expecting the name "relay.test".
struct Handshake {
  // Kept apart from the server's result because in TLS 1.3 a client finishes before the server has
  // judged its certificate: a refused client can still have true here.
  bool client = false;
  bool server = false;
};

// Drives both ends in one thread, the client first because it speaks first. With TLS 1.3 two
// rounds are enough: hello and the server's answer, then the client's finish and the server's.
Handshake meet(SSL_CTX* server, SSL_CTX* client) {
  using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;
  Ssl s(SSL_new(server), SSL_free);
  Ssl c(SSL_new(client), SSL_free);
  BIO* serverEnd = nullptr;
  BIO* clientEnd = nullptr;
  // Size 0 takes the library's default buffer. What one end writes the other reads, and a full
  // buffer shows up as SSL_ERROR_WANT_WRITE, which counts as waiting.
  EXPECT_EQ(BIO_new_bio_pair(&serverEnd, 0, &clientEnd, 0), 1);
  // With the same BIO for reading and writing, SSL_set_bio takes over one reference, so SSL_free
  // releases the ends and nothing here may free them.
  SSL_set_bio(s.get(), serverEnd, serverEnd);
  SSL_set_bio(c.get(), clientEnd, clientEnd);
  // SSL_do_handshake serves both roles, so each side needs its role before the first step.
  SSL_set_accept_state(s.get());
  SSL_set_connect_state(c.get());
  EXPECT_TRUE(expectPeerName(c.get(), test::kServerName));
  // A side that failed stops; one that waits for bytes goes again once the other has written.
  auto step = [](SSL* ssl, int& result) {
    // A side that is done is not driven again; the remaining rounds serve the other one.
    if (result == 1) return true;
    result = SSL_do_handshake(ssl);
    const int error = SSL_get_error(ssl, result);
    return result == 1 || error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
  };
  int clientResult = 0;
  int serverResult = 0;
  // The limit ends an exchange in which both sides go on waiting for each other.
  for (int round = 0; round < 10 && (clientResult != 1 || serverResult != 1); ++round) {
    // The first failure ends the loop, so the other side may be left incomplete without having
    // refused anything.
    if (!step(c.get(), clientResult) || !step(s.get(), serverResult)) break;
  }
  return {clientResult == 1, serverResult == 1};
}

TEST(TlsContextBuilder, ServerRequiringClientCertificatesRefusesAClientWithout) {
  const auto& c = testCerts();
  auto server = buildServerContext({c.serverCert, c.serverKey, c.caFile});
  auto bare = buildClientContext(ClientTrust::caFile(c.caFile));
  auto identified = buildClientContext(ClientTrust::caFile(c.caFile));
  ASSERT_TRUE(server && bare && identified);
  // Both clients trust the same CA; this certificate and its key are the only difference between
  // them, so they alone decide the outcome.
  ASSERT_EQ(SSL_CTX_use_certificate_file(identified->get(), c.clientCert.c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(identified->get(), c.clientKey.c_str(), SSL_FILETYPE_PEM), 1);

  // Only the server's side is checked, since the client may already have completed when the server
  // turns it down.
  EXPECT_FALSE(meet(server->get(), bare->get()).server);
  const Handshake accepted = meet(server->get(), identified->get());
  EXPECT_TRUE(accepted.client && accepted.server);
}

TEST(TlsContextBuilder, ClientTrustsOnlyTheRootsItWasGiven) {
  const auto& c = testCerts();
  auto server = buildServerContext({c.serverCert, c.serverKey, ""});
  ASSERT_TRUE(server);
  struct Case {
    const char* what;
    ClientTrust trust;
    bool verified;
  };
  const Case cases[] = {
      {"the CA as PEM text", ClientTrust::pemText(c.caPem), true},
      {"the CA file", ClientTrust::caFile(c.caFile), true},
      {"another certificate as PEM text", ClientTrust::pemText(c.otherPem), false},
      {"another certificate's file", ClientTrust::caFile(c.otherCert), false},
      {"the system's store", ClientTrust::systemStore(), false},
  };
  for (const Case& k : cases) {
    auto client = buildClientContext(k.trust);
    // The contexts expected to refuse the server must build too, so that the refusal comes from
    // verification and not from loading the roots.
    ASSERT_TRUE(client) << k.what;
    const Handshake h = meet(server->get(), client->get());
    EXPECT_EQ(h.client, k.verified) << k.what;
    // After a client's refusal the server's result says nothing, because `meet` stops there.
    if (k.verified) {
      EXPECT_TRUE(h.server) << k.what;
    }
  }
}

}  // namespace
}  // namespace tavrin::net
