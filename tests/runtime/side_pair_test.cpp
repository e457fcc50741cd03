// A whole deployment on one machine: the bundle of the pair command moved onto free loopback
// ports, the relay's and the connector's engines started from their saved revisions, and a service
// "at home" reached by an app through the relay, with our proxy engine and with v2ray as the app.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/checks.hpp"
#include "core/doc_path.hpp"
#include "engine_plan/open_store.hpp"
#include "engines/proxy/engine.hpp"
#include "runtime/relay_plan.hpp"
#include "runtime/runtime.hpp"
#include "store/store_helpers.hpp"
#include "support/loopback.hpp"
#include "support/paired_bundle.hpp"
#include "support/v2ray.hpp"

namespace tavrin {
namespace {

using test::setAt;

// Saves a changed copy of the stored document and returns the checked plan of the new revision.
Plan saveAndPlan(Store& store, const std::function<void(json::Value&)>& change) {
  auto current = store.revisions().load().value();
  json::Value draft(current);
  change(draft);
  auto saved = store.revisions().save(draft, current.at("revision"), json::Value());
  EXPECT_TRUE(saved) << test::messageOf(saved);
  auto plan = store.plan(json::Value(store.revisions().load().value()), store.secrets().values().value());
  EXPECT_TRUE(plan) << (plan ? "" : plan.error().text());
  return plan ? *plan : Plan{};
}

// The first bytes a TLS client sends: enough for a TLS server to answer with its own hello.
std::string tlsClientHello() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(size));
  SSL_free(ssl);
  SSL_CTX_free(context);
  return hello;
}

// Whether a TLS server answers a hello sent through the SOCKS entry on `socksPort` to `port`.
bool tlsServerAnswers(int socksPort, int port) {
  test::TcpClient client(socksPort, 3);
  if (client.socksConnect("127.0.0.1", port) != 0) return false;
  client.send(tlsClientHello());
  std::string reply = client.read(1);
  return reply == "\x16";
}

// Whether "ping" sent through the SOCKS entry on `socksPort` to `port` comes back.
bool echoes(int socksPort, int port) {
  test::TcpClient client(socksPort, 3);
  if (client.socksConnect("127.0.0.1", port) != 0) return false;
  client.send("ping");
  return client.read(4) == "ping";
}

// The relay opens the remote port once the connector has logged in and registered its proxy: the
// first echo may take a few tries.
bool echoesWithin(int socksPort, int port, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (echoes(socksPort, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

class SidePair : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = test::pairInto(temp_.path(), {.host = "127.0.0.1", .port = ports_.proxy});
    relay_ = NewStore(bundle_.relayDir, "relay").value();
    connector_ = NewStore(bundle_.connectorDir, "connector").value();
    relayPlan_ = saveAndPlan(*relay_, [this](json::Value& d) { test::placeRelay(d, ports_); });
    connectorPlan_ = saveAndPlan(*connector_, [this](json::Value& d) {
      setAt(d, {"singBox", "inbound", "listen_port"}, homeSocks_);
      setAt(d, {"frpc", "serverPort"}, ports_.control);
      json::Value& proxy = (*at(&d, {"frpc", "proxies"})->array())[0];
      setAt(proxy, {"localIP"}, "127.0.0.1");
      setAt(proxy, {"localPort"}, home_.port());
      setAt(proxy, {"remotePort"}, ports_.remote);
    });
    json::Value app = test::parseJSON(test::readFile(bundle_.appFile));
    appId_ = *textAt(&app, {"outbound", "uuid"});
  }

  // Our proxy engine as the app: SOCKS in on `socksPort`, VLESS out as the app user.
  std::unique_ptr<proxy::Engine> startApp(int socksPort) {
    json::Value document = test::parseJSON(connectorPlan_.singBox);
    for (json::Value& inbound : *document.find("inbounds")->array()) setAt(inbound, {"listen_port"}, socksPort);
    for (json::Value& outbound : *document.find("outbounds")->array()) {
      if (outbound.find("uuid") != nullptr) setAt(outbound, {"uuid"}, appId_);
    }
    auto options = proxy::readOptions(encodeCompact(document, false).value());
    EXPECT_TRUE(options) << options.error().text();
    auto engine = proxy::Engine::create(*options);
    EXPECT_TRUE(engine) << engine.error().text();
    auto started = (*engine)->start();
    EXPECT_TRUE(started) << started.error().text();
    return std::move(*engine);
  }

  test::TempDir temp_;
  test::RelayPorts ports_ = test::freeRelayPorts();
  int homeSocks_ = test::freePort();
  test::EchoServer home_;  // the media server at home
  test::PairedBundle bundle_;
  std::unique_ptr<Store> relay_, connector_;
  Plan relayPlan_, connectorPlan_;
  std::string appId_;
};

TEST_F(SidePair, AnAppReachesTheHomeServiceThroughTheRelayAndNothingElse) {
  Runtime relay("relay");
  Runtime connector("connector");
  ASSERT_TRUE(relay.Restart({}, relayPlan_));
  ASSERT_TRUE(connector.Restart({}, connectorPlan_));

  const int appSocks = test::freePort();
  auto app = startApp(appSocks);
  ASSERT_TRUE(echoesWithin(appSocks, ports_.remote, std::chrono::seconds(15)));

  // The home user may reach the forwarding server's control port and nothing the app may reach;
  // the app may not reach the control port.
  EXPECT_TRUE(tlsServerAnswers(homeSocks_, ports_.control));
  EXPECT_FALSE(tlsServerAnswers(appSocks, ports_.control));
  EXPECT_FALSE(echoes(homeSocks_, ports_.remote));

  app->close();
  ASSERT_TRUE(connector.Stop());
  ASSERT_TRUE(relay.Stop());
}

TEST_F(SidePair, V2RayAsTheAppReachesTheHomeService) {
  if (test::v2rayBinary().empty()) GTEST_SKIP() << "v2ray is not installed";
  Runtime relay("relay");
  Runtime connector("connector");
  ASSERT_TRUE(relay.Restart({}, relayPlan_));
  ASSERT_TRUE(connector.Restart({}, connectorPlan_));

  const int appSocks = test::freePort();
  auto v2ray = test::startV2RayClient(
      appSocks, {"127.0.0.1", ports_.proxy, appId_, bundle_.proxyName, temp_ / "proxy.crt"});
  ASSERT_TRUE(v2ray->ready()) << v2ray->output();
  EXPECT_TRUE(echoesWithin(appSocks, ports_.remote, std::chrono::seconds(15))) << v2ray->output();

  ASSERT_TRUE(connector.Stop());
  ASSERT_TRUE(relay.Stop());
}

}  // namespace
}  // namespace tavrin
