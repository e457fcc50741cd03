// A whole deployment on one machine: the bundle of the pair command moved onto free loopback
// ports, the relay's and the connector's engines started from their saved revisions, and a service
// "at home" reached by an app through the relay, with our proxy engine and with v2ray as the app.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "cli/pair/pair.hpp"
#include "core/checks.hpp"
#include "core/doc_path.hpp"
#include "engine_plan/open_store.hpp"
#include "engines/proxy/engine.hpp"
#include "runtime/relay_plan.hpp"
#include "runtime/runtime.hpp"
#include "share/relay_share.hpp"
#include "store/store_helpers.hpp"
#include "store/tls_fixture.hpp"
#include "support/loopback.hpp"
#include "support/paired_bundle.hpp"
#include "support/test_certs.hpp"
#include "support/v2ray.hpp"

namespace tavrin {
namespace {

using test::setAt;

// Saves a changed copy of the stored document, with its secret update, and returns the new revision.
json::Value saveChanged(Store& store, const std::function<void(json::Value&)>& change, json::Value update = {}) {
  auto current = store.revisions().load().value();
  json::Value draft(current);
  change(draft);
  auto saved = store.revisions().save(draft, current.at("revision"), update);
  EXPECT_TRUE(saved) << test::messageOf(saved);
  return store.revisions().load().value().at("revision");
}

// Saves a changed copy of the stored document and returns the checked plan of the new revision.
Plan saveAndPlan(Store& store, const std::function<void(json::Value&)>& change) {
  saveChanged(store, change);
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

// With no relay to reach, the connector's tunnel says so: the relay's address and that its port
// refused, not the SOCKS entry's refusal the forwarding client saw.
TEST_F(SidePair, ATunnelThatCannotReachTheRelayNamesTheRelay) {
  Runtime connector(Role::connector);
  ASSERT_TRUE(connector.Restart({}, connectorPlan_));
  std::optional<TrafficReading::RelayFault> fault;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!fault && std::chrono::steady_clock::now() < until) {
    fault = connector.traffic().tunnel.relayFault;
    if (!fault) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->step, TrafficReading::RelayFault::Step::refused);
  EXPECT_EQ(fault->address, "127.0.0.1:" + std::to_string(ports_.proxy));
  const TrafficReading reading = connector.traffic();
  EXPECT_EQ(reading.tunnel.state, TrafficReading::TunnelState::offline);
  ASSERT_TRUE(reading.tunnel.error);  // the forwarding client's own words stay beside it
  ASSERT_TRUE(connector.Stop());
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
  EXPECT_FALSE(home.tunnel.relayFault) << home.tunnel.relayFault->address;
  ASSERT_EQ(home.services.size(), 1u);
  EXPECT_EQ(home.services[0].remotePort, ports_.remote);
  // The connector's one proxy row: its SOCKS entry, which the tunnel itself goes through.
  ASSERT_EQ(home.users.size(), 1u);
  EXPECT_EQ(home.users[0].name, "socks");
  EXPECT_GE(home.users[0].total, 1u);
  // The relay sees the same service, under the name its connector registered it by.
  const TrafficReading seen = relay.traffic();
  EXPECT_EQ(seen.tunnel.state, TrafficReading::TunnelState::online);
  ASSERT_EQ(seen.services.size(), 1u);
  EXPECT_EQ(seen.services[0].remotePort, ports_.remote);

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
  // A user has its echo before the relay and the connector have counted the last bytes and noted
  // the connection's end: a reading compares only once no connection of the app's or the
  // service's is open (the readiness probes' among them).
  auto settled = [&] {
    const TrafficReading r = relay.traffic();
    const TrafficReading h = connector.traffic();
    return userRow(r, "app")->open == 0 && h.services[0].open == 0 && r.services[0].open == 0;
  };
  auto settle = [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!settled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return settled();
  };
  ASSERT_TRUE(settle()) << "the readiness probes";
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
    ASSERT_TRUE(settle()) << c.name;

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
    EXPECT_EQ(relayAfter.services[0].up - relayBefore.services[0].up, moved) << c.name;
    EXPECT_EQ(relayAfter.services[0].down - relayBefore.services[0].down, moved) << c.name;
    EXPECT_EQ(relayAfter.services[0].total - relayBefore.services[0].total, c.refused ? 0u : 1u) << c.name;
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

// The relay's view of its home: the connector signed in (since when, from where), gone when the
// connector stops, and back when it starts again; the service rows stay through it.
TEST_F(SidePair, TheRelaySeesItsHomeComeAndGo) {
  Runtime relay(Role::relay);
  Runtime connector(Role::connector);
  ASSERT_TRUE(relay.Restart({}, relayPlan_));
  EXPECT_EQ(relay.traffic().tunnel.state, TrafficReading::TunnelState::offline);
  auto stateIs = [&](TrafficReading::TunnelState state) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (relay.traffic().tunnel.state != state && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return relay.traffic().tunnel.state == state;
  };
  std::int64_t lastSince = 0;
  for (const std::string round : {"first start", "second start"}) {
    const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(connector.Restart({}, connectorPlan_)) << round;
    ASSERT_TRUE(stateIs(TrafficReading::TunnelState::online)) << round;
    const TrafficReading online = relay.traffic();
    ASSERT_TRUE(online.tunnel.sinceMs) << round;
    EXPECT_GE(*online.tunnel.sinceMs, started) << round;
    EXPECT_GT(*online.tunnel.sinceMs, lastSince) << round;
    lastSince = *online.tunnel.sinceMs;
    ASSERT_TRUE(online.tunnel.peer) << round;
    EXPECT_TRUE(online.tunnel.peer->starts_with("127.0.0.1:")) << *online.tunnel.peer;
    EXPECT_FALSE(online.tunnel.error) << *online.tunnel.error;
    EXPECT_FALSE(online.tunnel.relayFault) << round;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (relay.traffic().services.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(relay.traffic().services.size(), 1u) << round;
    EXPECT_EQ(relay.traffic().services[0].remotePort, ports_.remote) << round;

    ASSERT_TRUE(connector.Stop()) << round;
    ASSERT_TRUE(stateIs(TrafficReading::TunnelState::offline)) << round;
    const TrafficReading offline = relay.traffic();
    EXPECT_FALSE(offline.tunnel.sinceMs) << round;
    EXPECT_FALSE(offline.tunnel.peer) << round;
    ASSERT_EQ(offline.services.size(), 1u) << round;
    EXPECT_EQ(offline.services[0].open, 0u) << round;
  }
  ASSERT_TRUE(relay.Stop());
}

// The runtime as the store's controller, but the file at `path` goes missing just before the
// runtime reads it: the check of the revision saw it, the engine that must be made again does not.
class FileGoesMissing final : public Controller {
 public:
  FileGoesMissing(Runtime& runtime, std::string path) : runtime_(runtime), path_(std::move(path)) {}
  ComponentStates Components() override { return runtime_.Components(); }
  Result<void> Restart(const json::Object& document, const Plan& plan) override { return runtime_.Restart(document, plan); }
  Result<void> Stop() override { return runtime_.Stop(); }
  Result<std::optional<std::uint64_t>> Reconfigure(const json::Object& document, const Plan& plan) override {
    std::filesystem::remove(path_);
    return runtime_.Reconfigure(document, plan);
  }

 private:
  Runtime& runtime_;
  std::string path_;
};

// An app's transfers held open through both sides, one on each of two home services, while each
// kind of revision is applied on one side: a transfer runs on when the new revision still allows
// it and is cut (and counted) when not, while new connections take the new revision.
TEST_F(SidePair, AnApplyKeepsTheTransfersTheNewRevisionStillAllows) {
  Runtime relay(Role::relay);
  Runtime connector(Role::connector);
  auto apply = [](Store& store, Controller& controller) {
    return store.apply(store.revisions().load().value().at("revision"), controller);
  };
  test::EchoServer photos;  // a second service at home
  test::EchoServer otherHome;  // where the first home service moves to
  // The relay lets the app reach three remote ports: the second service's, and the one it moves to.
  int secondRemote = test::freePort();
  const int movedRemote = test::freePort();
  const std::vector<int> remotePorts{ports_.remote, secondRemote, movedRemote};
  auto allowing = [](const std::vector<int>& ports) {
    json::Array allowed;
    // Built in place: mingw's GCC 12 at -O3 takes a braced list's moved values for unset ones.
    for (int port : ports) allowed.emplace_back(json::Object{}).object()->emplace("single", port);
    return allowed;
  };
  saveChanged(*relay_, [&](json::Value& d) {
    setAt(d, {"frps", "allowPorts"}, allowing(remotePorts));
    json::Array ports;
    for (int port : remotePorts) ports.push_back(port);
    setAt((*at(&d, {"singBox", "route", "rules"})->array())[1], {"port"}, ports);
  });
  saveChanged(*connector_, [&](json::Value& d) {
    json::Array& proxies = *at(&d, {"frpc", "proxies"})->array();
    json::Value second(proxies[0]);
    setAt(second, {"name"}, "photos");
    setAt(second, {"localPort"}, photos.port());
    setAt(second, {"remotePort"}, secondRemote);
    proxies.push_back(std::move(second));
  });
  ASSERT_TRUE(apply(*relay_, relay));
  ASSERT_TRUE(apply(*connector_, connector));
  const int appSocks = test::freePort();
  auto app = startApp(appSocks);

  auto withoutUser = [](json::Value& d, const std::string& name) {
    json::Array& users = *at(&d, {"singBox", "inbound", "users"})->array();
    std::erase_if(users, [&](const json::Value& user) { return *textAt(&user, {"name"}) == name; });
    json::Array& rules = *at(&d, {"singBox", "route", "rules"})->array();
    std::erase_if(rules, [&](const json::Value& rule) { return sameJSON(*rule.find("auth_user"), json::Array{name}); });
  };
  std::string vanishing;  // the certificate of the revision that cannot be run
  const json::Value stored(relay_->revisions().load().value());
  const json::Value runningTls = *at(&stored, {"singBox", "inbound", "tls"});
  enum class Side { relay, connector };
  // A transfer held on one of the two services (0: the first, 1: "photos"), and whether it runs on.
  struct Held {
    int service;
    bool kept;
  };
  struct Case {
    std::string name;
    Side side;
    std::function<void(json::Value&)> change;
    json::Value update;           // secrets the revision adds
    bool applies;                 // false: the runtime refuses it and the last good revision runs on
    std::uint64_t cut;            // open connections the apply says it cut
    std::vector<Held> held;
    bool appStays;                // the app's new connections still go through
    bool serviceMoved;            // new connections reach the first service at its new port
  };
  const std::vector<Case> cases{
      {"a log level", Side::relay, [](json::Value& d) { setAt(d, {"log", "level"}, "warn"); }, {}, true, 0,
       {{0, true}, {1, true}}, true, false},
      {"a new user", Side::relay,
       [](json::Value& d) {
         // Built in place: GCC 12 at -O3 takes the move of a temporary Value for a read of unset storage.
         at(&d, {"singBox", "inbound", "users"})->array()->emplace_back(json::Object{{"name", "guest"}, {"uuid", ""}});
       },
       json::Object{{"uuid:guest", cli::newUUID()}}, true, 0, {{0, true}, {1, true}}, true, false},
      {"another user removed", Side::relay, [&](json::Value& d) { withoutUser(d, "guest"); }, {}, true, 0,
       {{0, true}, {1, true}}, true, false},
      {"a certificate that goes missing", Side::relay,
       [&](json::Value& d) {
         const std::string certificate = test::importPEM(*relay_, "certificate", test::tlsFixture().certificate);
         setAt(d, {"singBox", "inbound", "tls", "certificate_path"}, certificate);
         setAt(d, {"singBox", "inbound", "tls", "key_path"}, test::importPEM(*relay_, "privateKey", test::tlsFixture().pkcs8Key));
         const json::Value named(certificate);
         vanishing = relay_->tls().path(&named).value();
       },
       {}, false, 0, {{0, true}, {1, true}}, true, false},
      {"one service's local port changed", Side::connector,
       [&](json::Value& d) { setAt((*at(&d, {"frpc", "proxies"})->array())[0], {"localPort"}, otherHome.port()); }, {},
       true, 1, {{0, false}, {1, true}}, true, true},
      {"the other service's remote port changed", Side::connector,
       [&](json::Value& d) {
         setAt((*at(&d, {"frpc", "proxies"})->array())[1], {"remotePort"}, movedRemote);
         secondRemote = movedRemote;
       },
       {}, true, 1, {{0, true}, {1, false}}, true, true},
      {"allowPorts without the other service's port", Side::relay,
       [&](json::Value& d) {
         setAt(d, {"singBox", "inbound", "tls"}, runningTls);  // the certificate the proxy engine runs with
         setAt(d, {"frps", "allowPorts"}, allowing({ports_.remote}));
         setAt((*at(&d, {"singBox", "route", "rules"})->array())[1], {"port"}, json::Array{ports_.remote});
       },
       {}, true, 1, {{0, true}, {1, false}}, true, true},
      {"the transfer's own user removed", Side::relay, [&](json::Value& d) { withoutUser(d, "app"); }, {}, true, 1,
       {{0, false}}, false, true},
  };
  for (const Case& c : cases) {
    const int servicePorts[] = {ports_.remote, secondRemote};
    std::vector<std::unique_ptr<test::TcpClient>> held;
    for (const Held& h : c.held) {
      const int port = servicePorts[h.service];
      ASSERT_TRUE(echoesWithin(appSocks, port, std::chrono::seconds(15))) << c.name;
      held.push_back(std::make_unique<test::TcpClient>(appSocks, 5));
      ASSERT_EQ(held.back()->socksConnect("127.0.0.1", port), 0) << c.name;
      ASSERT_TRUE(held.back()->send("ping") && held.back()->read(4) == "ping") << c.name;
    }
    // Only the held transfers are open on either side, so each count is theirs alone.
    auto settled = [&] {
      const TrafficReading home = connector.traffic();
      std::uint64_t open = 0;
      for (const auto& service : home.services) open += service.open;
      return userRow(relay.traffic(), "app")->open == c.held.size() && home.services.size() == 2 && open == c.held.size();
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!settled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(settled()) << c.name;

    Store& store = c.side == Side::relay ? *relay_ : *connector_;
    Runtime& runtime = c.side == Side::relay ? relay : connector;
    saveChanged(store, c.change, c.update);
    FileGoesMissing missing(runtime, vanishing);
    auto answer = c.applies ? apply(store, runtime) : apply(store, missing);
    if (c.applies) {
      ASSERT_TRUE(answer) << c.name << ": " << test::messageOf(answer);
      EXPECT_TRUE(sameJSON(answer->at("cutConnections"), static_cast<std::int64_t>(c.cut))) << c.name;
      EXPECT_TRUE(sameJSON(answer->at("appliedRevision"), store.revisions().load().value().at("revision"))) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(test::codeOf(answer), "applyFailed") << c.name;
    }
    EXPECT_EQ(runtime.Components(), (ComponentStates{
                                        {Component::proxy, "active"}, {c.side == Side::relay ? Component::forwardServer : Component::forwardClient, "active"}}))
        << c.name;

    for (std::size_t i = 0; i < c.held.size(); ++i) {
      const bool alive = held[i]->send("pong") && held[i]->read(4) == "pong";
      EXPECT_EQ(alive, c.held[i].kept) << c.name << ", service " << c.held[i].service;
    }
    // The app's user gone, the relay refuses its next connection at once.
    if (c.appStays) {
      EXPECT_TRUE(echoesWithin(appSocks, ports_.remote, std::chrono::seconds(15))) << c.name;
    } else {
      EXPECT_FALSE(echoes(appSocks, ports_.remote)) << c.name;
    }
    EXPECT_EQ(otherHome.accepted() > 0, c.serviceMoved) << c.name;
  }
  app->close();
  ASSERT_TRUE(connector.Stop());
  ASSERT_TRUE(relay.Stop());
}

}  // namespace
}  // namespace tavrin
