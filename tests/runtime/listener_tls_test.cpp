// What the relay's three TLS listeners (the HTTPS manager, the proxy inbound and the forwarding
// server) accept, with an RSA and with an ECDSA certificate, as a client limited to one offer finds
// it over loopback: TLS 1.3, and in TLS 1.2 only an ephemeral key exchange with an AEAD suite.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_plan/open_store.hpp"
#include "manager/manager_fixture.hpp"
#include "runtime/relay_plan.hpp"
#include "runtime/runtime.hpp"
#include "store/relay_fixture.hpp"
#include "store/store_helpers.hpp"
#include "store/tls_fixture.hpp"
#include "support/loopback.hpp"

namespace tavrin {
namespace {

struct Certificate {
  const char* what;
  std::string pem;
  std::string key;
};

// One client's offer: a single version and the suites it names (an OpenSSL cipher string in TLS
// 1.2, a TLS 1.3 suite list otherwise; empty: the library's default).
struct Offer {
  const char* what;
  int version;
  const char* suites;
  bool accepted;
};

struct Outcome {
  bool completed = false;
  int version = 0;
  std::string suite;
  bool refusedForSuites = false;  // the server answered with a handshake_failure alert
};

Outcome handshake(int port, const Offer& offer) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  Outcome outcome;
  if (!ctx) return outcome;
  // The client's own policy must refuse nothing, so that whatever is refused, the server refused.
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_min_proto_version(ctx.get(), offer.version);
  SSL_CTX_set_max_proto_version(ctx.get(), offer.version);
  if (*offer.suites != '\0') {
    const int set = offer.version == TLS1_3_VERSION ? SSL_CTX_set_ciphersuites(ctx.get(), offer.suites)
                                                    : SSL_CTX_set_cipher_list(ctx.get(), offer.suites);
    EXPECT_EQ(set, 1) << offer.what;
  }
  test::TcpClient tcp(port, 5);
  if (!tcp.connected()) return outcome;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), tcp.fd());
  ERR_clear_error();
  outcome.completed = SSL_connect(ssl.get()) == 1;
  if (outcome.completed) {
    outcome.version = SSL_version(ssl.get());
    outcome.suite = SSL_get_cipher_name(ssl.get());
  } else {
    outcome.refusedForSuites = ERR_GET_REASON(ERR_peek_error()) == SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE;
  }
  ERR_clear_error();
  return outcome;
}

json::Value httpsManagement(const std::string& certificate, const std::string& key) {
  return json::Object{
      {"listen", "127.0.0.1"},
      {"port", 0},
      {"https", true},
      {"allowedHosts", json::Array{"127.0.0.1"}},
      {"certificateFile", certificate},
      {"keyFile", key},
  };
}

// A relay of a fresh state directory whose manager, proxy and forwarding server all serve one
// certificate, as a deployment that gives the manager the proxy's certificate does.
class RelayListeners {
 public:
  explicit RelayListeners(const Certificate& certificate) {
    const std::string cert = test::importPEM(*store_, "certificate", certificate.pem);
    const std::string key = test::importPEM(*store_, "privateKey", certificate.key);
    test::ReadyRelay ready = test::readyRelay(*store_);
    test::setAt(ready.document, {"singBox", "inbound", "tls", "certificate_path"}, cert);
    test::setAt(ready.document, {"singBox", "inbound", "tls", "key_path"}, key);
    test::setAt(ready.document, {"frps", "transport", "tls", "certFile"}, cert);
    test::setAt(ready.document, {"frps", "transport", "tls", "keyFile"}, key);
    test::placeRelay(ready.document, ports_);
    auto plan = store_->plan(clone(ready.document), ready.secrets);
    EXPECT_TRUE(plan) << plan.error().text();
    if (plan) started_ = static_cast<bool>(runtime_.Restart({}, *plan));
    manager_ = std::make_unique<test::ManagerSide>(
        test::ManagerSetup{.dir = store_->dir().path, .management = httpsManagement(cert, key)});
  }
  ~RelayListeners() { (void)runtime_.Stop(); }

  bool ready() const {
    return started_ && manager_->tls() && test::waitForPort(ports_.proxy, 5000) && test::waitForPort(ports_.control, 5000);
  }

  struct Listener {
    const char* what;
    int port;
  };
  std::vector<Listener> listeners() const {
    return {{"manager", manager_->port()}, {"proxy inbound", ports_.proxy}, {"forwarding server", ports_.control}};
  }

 private:
  test::TempDir temp_;
  std::unique_ptr<Store> store_ = NewStore(temp_ / "state", "relay").value();
  test::RelayPorts ports_ = test::freeRelayPorts();
  Runtime runtime_{Role::relay};
  bool started_ = false;
  std::unique_ptr<test::ManagerSide> manager_;
};

void expectOffers(const Certificate& certificate, const std::vector<Offer>& offers) {
  RelayListeners relay(certificate);
  ASSERT_TRUE(relay.ready()) << certificate.what;
  for (const auto& listener : relay.listeners()) {
    for (const Offer& offer : offers) {
      const Outcome outcome = handshake(listener.port, offer);
      const std::string where = std::string(certificate.what) + ", " + listener.what + ": " + offer.what;
      if (!offer.accepted) {
        EXPECT_TRUE(!outcome.completed && outcome.refusedForSuites)
            << where << (outcome.completed ? " completed with " + outcome.suite : " broke off without refusing the suites");
        continue;
      }
      ASSERT_TRUE(outcome.completed) << where;
      EXPECT_EQ(outcome.version, offer.version) << where;
      // A named suite is the one agreed on.
      if (*offer.suites != '\0') {
        EXPECT_EQ(outcome.suite, offer.suites) << where;
      }
    }
  }
}

// Every TLS 1.2 suite the library knows but those an ephemeral key exchange with AEAD gives.
constexpr const char* kEveryOtherSuite = "ALL:COMPLEMENTOFALL:!ECDHE+AESGCM:!ECDHE+CHACHA20:@SECLEVEL=0";

TEST(ListenerTls, WithAnRsaCertificateOnlyForwardSecretAeadSuites) {
  const auto& f = test::tlsFixture();
  expectOffers({"RSA", f.rsaCertificate, f.rsaKey},
               {
                   {"TLS 1.3 as a browser offers it", TLS1_3_VERSION, "", true},
                   {"TLS 1.3 with ChaCha20-Poly1305 alone", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", true},
                   {"ECDHE with AES-128-GCM", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
                   {"ECDHE with AES-256-GCM", TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", true},
                   {"ECDHE with ChaCha20-Poly1305", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
                   {"RSA key transport with AES-GCM", TLS1_2_VERSION, "AES128-GCM-SHA256", false},
                   {"RSA key transport with CBC", TLS1_2_VERSION, "AES256-SHA", false},
                   {"ECDHE with CBC and SHA-1", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", false},
                   {"ECDHE with CBC and SHA-384", TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA384", false},
                   {"every other suite", TLS1_2_VERSION, kEveryOtherSuite, false},
               });
}

TEST(ListenerTls, WithAnEcdsaCertificateOnlyForwardSecretAeadSuites) {
  const auto& f = test::tlsFixture();
  expectOffers({"ECDSA", f.certificate, f.pkcs8Key},
               {
                   {"TLS 1.3 as a browser offers it", TLS1_3_VERSION, "", true},
                   {"ECDHE with AES-128-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
                   {"ECDHE with ChaCha20-Poly1305", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
                   {"ECDHE with CBC and SHA-1", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false},
                   {"ECDHE with CBC and SHA-384", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384", false},
                   {"every other suite", TLS1_2_VERSION, kEveryOtherSuite, false},
               });
}

}  // namespace
}  // namespace tavrin
