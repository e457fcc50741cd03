// A whole deployment on one machine: the bundle of the pair command moved onto free loopback
// ports, the relay's and the connector's engines started from their saved revisions, and a service
// "at home" reached by an app through the relay, with our proxy engine and with v2ray as the app.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "core/checks.hpp"
#include "core/doc_path.hpp"
#include "engine_plan/open_store.hpp"
#include "engines/proxy/engine.hpp"
#include "runtime/relay_plan.hpp"
#include "runtime/runtime.hpp"
#include "share/relay_share.hpp"
#include "store/store_helpers.hpp"
#include "support/loopback.hpp"
#include "support/paired_bundle.hpp"
#include "support/test_certs.hpp"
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
  Runtime relay(Role::relay);
  Runtime connector(Role::connector);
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
  Runtime relay(Role::relay);
  Runtime connector(Role::connector);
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

// The share link's fields, read from its text as an app reads them: id, host and port before the
// query, the query's keys, the name after "#".
struct LinkFields {
  std::string id, host, name;
  int port = 0;
  std::map<std::string, std::string> query;
};

LinkFields readLink(const std::string& link) {
  std::smatch m;
  EXPECT_TRUE(std::regex_match(link, m, std::regex(R"(vless://([^@]+)@([^:/?#]+):([0-9]+)\?([^#]*)#(.*))"))) << link;
  if (m.empty()) return {};
  LinkFields fields{m[1], m[2], m[5], std::stoi(m[3]), {}};
  const std::string query = m[4];
  for (std::size_t start = 0; start <= query.size();) {
    std::size_t end = std::min(query.find('&', start), query.size());
    std::string pair = query.substr(start, end - start);
    fields.query[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    start = end + 1;
  }
  return fields;
}

// The certificate of a PEM chain whose SHA-256 openssl reports as `pin`, written alone to `file`.
bool writePinnedCertificate(const std::string& chain, const std::string& pin, const std::string& file) {
  const std::string end = "-----END CERTIFICATE-----";
  for (std::size_t start = chain.find("-----BEGIN"); start != std::string::npos; start = chain.find("-----BEGIN", start + 1)) {
    test::writeFile(file, chain.substr(start, chain.find(end, start) + end.size() - start) + "\n");
    if (test::opensslFingerprint(file) == pin) return true;
  }
  return false;
}

// An app set up from nothing but the share link the manager hands out: v2ray dials the link's host
// and port as its user, with TLS for its server name, trusting the certificate its pin names.
TEST_F(SidePair, V2RayConfiguredFromTheShareLinkReachesTheHomeService) {
  if (test::v2rayBinary().empty()) GTEST_SKIP() << "v2ray is not installed";
  Runtime relay(Role::relay);
  Runtime connector(Role::connector);
  ASSERT_TRUE(relay.Restart({}, relayPlan_));
  ASSERT_TRUE(connector.Restart({}, connectorPlan_));

  auto shared = relayShareLink(*relay_, "app");
  ASSERT_TRUE(shared) << shared.error().text();
  const LinkFields link = readLink(shareLinkText(*shared));
  // The bundle's proxy certificate is self-signed: no public authority vouches for it.
  ASSERT_TRUE(link.query.contains("pcs")) << shareLinkText(*shared);
  EXPECT_EQ(link.query, (std::map<std::string, std::string>{{"encryption", "none"},
                                                            {"security", "tls"},
                                                            {"type", "tcp"},
                                                            {"sni", bundle_.proxyName},
                                                            {"pcs", link.query.at("pcs")}}));
  EXPECT_EQ(link.name, "app");
  ASSERT_TRUE(writePinnedCertificate(test::readFile(temp_ / "proxy.crt"), link.query.at("pcs"), temp_ / "pinned.crt"));

  const int appSocks = test::freePort();
  auto v2ray = test::startV2RayClient(appSocks, {link.host, link.port, link.id, link.query.at("sni"), temp_ / "pinned.crt"});
  ASSERT_TRUE(v2ray->ready()) << v2ray->output();
  EXPECT_TRUE(echoesWithin(appSocks, ports_.remote, std::chrono::seconds(15))) << v2ray->output();

  ASSERT_TRUE(connector.Stop());
  ASSERT_TRUE(relay.Stop());
}

const TrafficReading::User* userRow(const TrafficReading& reading, const std::string& name) {
  for (const auto& user : reading.users) {
    if (user.name == name) return &user;
  }
  return nullptr;
}

// Both sides' readings under real traffic from the app to the home service: the relay counts the
// app user's payload and the home user's refusals, the connector its service's bytes and its
// tunnel; each case's bytes are counted exactly, both ways, on both sides.
TEST_F(SidePair, TrafficOfBothSidesIsTheBytesTheAppMoved) {
  Runtime relay(Role::relay);
  Runtime connector(Role::connector);
  ASSERT_TRUE(relay.Restart({}, relayPlan_));
  const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(connector.Restart({}, connectorPlan_));
  const int appSocks = test::freePort();
  auto app = startApp(appSocks);
  ASSERT_TRUE(echoesWithin(appSocks, ports_.remote, std::chrono::seconds(15)));

  const TrafficReading home = connector.traffic();
  EXPECT_EQ(home.tunnel.state, TrafficReading::TunnelState::online);
  ASSERT_TRUE(home.tunnel.sinceMs);
  EXPECT_GE(*home.tunnel.sinceMs, started);
  EXPECT_FALSE(home.tunnel.error) << *home.tunnel.error;
  ASSERT_EQ(home.services.size(), 1u);
  EXPECT_EQ(home.services[0].remotePort, ports_.remote);
  // The connector's one proxy row: its SOCKS entry, which the tunnel itself goes through.
  ASSERT_EQ(home.users.size(), 1u);
  EXPECT_EQ(home.users[0].name, "socks");
  EXPECT_GE(home.users[0].total, 1u);
  EXPECT_EQ(relay.traffic().tunnel.state, TrafficReading::TunnelState::inactive);

  struct Case {
    std::string name;
    int socks;            // the SOCKS entry the user comes in by
    std::size_t payload;  // sent and echoed back
    bool halfClose;       // the user ends its sending side before it reads the echo
    bool refused;         // the relay's rules refuse it
  };
  const std::vector<Case> cases{
      {"the app, a round trip", appSocks, 70000, false, false},
      {"the app, half-closed before the echo", appSocks, 300001, true, false},
      {"the home user to the app's port", homeSocks_, 10, false, true},
  };
  for (const Case& c : cases) {
    const TrafficReading relayBefore = relay.traffic();
    const TrafficReading homeBefore = connector.traffic();
    {
      test::TcpClient user(c.socks, 5);
      ASSERT_EQ(user.socksConnect("127.0.0.1", ports_.remote), 0) << c.name;
      const std::string payload(c.payload, 'x');
      ASSERT_TRUE(user.send(payload)) << c.name;
      if (c.halfClose) user.shutdownSend();
      const std::string back = c.halfClose ? user.readToEnd() : user.read(payload.size());
      EXPECT_EQ(back.size(), c.refused ? 0 : payload.size()) << c.name;
    }
    auto settled = [&] {
      const TrafficReading r = relay.traffic();
      const TrafficReading h = connector.traffic();
      return userRow(r, "app")->open == 0 && h.services[0].open == 0;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!settled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(settled()) << c.name;

    const TrafficReading relayAfter = relay.traffic();
    const TrafficReading homeAfter = connector.traffic();
    const std::uint64_t moved = c.refused ? 0 : c.payload;
    const auto* appBefore = userRow(relayBefore, "app");
    const auto* appAfter = userRow(relayAfter, "app");
    ASSERT_TRUE(appBefore && appAfter);
    EXPECT_EQ(appAfter->up - appBefore->up, moved) << c.name;
    EXPECT_EQ(appAfter->down - appBefore->down, moved) << c.name;
    EXPECT_EQ(appAfter->total - appBefore->total, c.refused ? 0u : 1u) << c.name;
    EXPECT_EQ(userRow(relayAfter, "home")->refused - userRow(relayBefore, "home")->refused, c.refused ? 1u : 0u) << c.name;
    EXPECT_EQ(homeAfter.services[0].up - homeBefore.services[0].up, moved) << c.name;
    EXPECT_EQ(homeAfter.services[0].down - homeBefore.services[0].down, moved) << c.name;
    EXPECT_EQ(homeAfter.services[0].total - homeBefore.services[0].total, c.refused ? 0u : 1u) << c.name;
  }
  // Reading when nothing runs.
  app->close();
  ASSERT_TRUE(connector.Stop());
  const TrafficReading stopped = connector.traffic();
  EXPECT_FALSE(stopped.sinceMs);
  EXPECT_TRUE(stopped.users.empty() && stopped.services.empty());
  EXPECT_EQ(stopped.tunnel.state, TrafficReading::TunnelState::inactive);
  ASSERT_TRUE(relay.Stop());
}

}  // namespace
}  // namespace tavrin
