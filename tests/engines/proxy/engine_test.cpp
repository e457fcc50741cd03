// The engine end to end on loopback: SOCKS in, VLESS over TLS out, VLESS over TLS in, direct out,
// an echo server at the end; the relay's rules as its firewall; refusals and deadlines.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <thread>

#include "engines/proxy/documents.hpp"
#include "engines/proxy/harness.hpp"
#include "support/test_certs.hpp"

namespace tavrin::proxy {
namespace {

using test::TcpClient;
using test::TlsClient;

const std::string kUnknownId = "11111111-2222-4333-8444-555555555555";

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

class ProxyEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // alice may reach echo A (by `port`), bob echo B (by `port_range`); nothing else.
    rules = R"({"auth_user":["alice"],"ip_cidr":["127.0.0.1/32"],"action":"route","outbound":"direct","port":[)" +
                        std::to_string(echoA.port()) + R"(]},{"auth_user":["bob"],"ip_cidr":["127.0.0.1/32"],"action":"route","outbound":"direct","port_range":[")" +
                        std::to_string(echoB.port()) + ":" + std::to_string(echoB.port()) + R"("]})";
    startRelay(0);
  }

  void startRelay(int port) {
    relay = test::startEngine(test::relayDocument(test::testCerts().serverCert, test::testCerts().serverKey, port, rules));
    ASSERT_TRUE(relay);
    relayPort = *relay->boundPort("proxy");
  }

  std::unique_ptr<Engine> connector(const std::string& uuid, const std::string& pem, const std::string& name = "relay.test") {
    return test::startEngine(test::connectorDocument(0, relayPort, uuid, pem, name));
  }

  // A VLESS request straight to the relay; true when the echo came back through it.
  bool vlessReaches(const std::string& uuid, const std::string& host, int port) {
    TlsClient c(relayPort, test::testCerts().caPem, "relay.test");
    if (!c.handshaken() || !c.send(test::vlessHeader(uuid, host, port) + "ping")) return false;
    return c.read(6) == std::string("\0\0ping", 6);
  }

  test::EchoServer echoA, echoB;
  std::string rules;
  std::unique_ptr<Engine> relay;
  int relayPort = 0;
};

TEST_F(ProxyEngineTest, ChainCarriesBytesBothWaysAndPassesOnTheEnd) {
  auto home = connector(test::kAliceId, test::testCerts().caPem);
  ASSERT_TRUE(home);
  TcpClient c(*home->boundPort("socks"));
  ASSERT_EQ(c.socksConnect("127.0.0.1", echoA.port()), 0);
  ASSERT_TRUE(c.send("hello"));
  EXPECT_EQ(c.read(5), "hello");

  // A bulk transfer both ways at once, larger than any buffer on the way.
  const std::string bulk = pattern(4 << 20);
  std::thread writer([&] { EXPECT_TRUE(c.send(bulk)); });
  std::string back = c.read(bulk.size());
  writer.join();
  EXPECT_TRUE(back == bulk) << "got " << back.size() << " bytes";

  // Our end of input travels to the echo server, whose own end comes back.
  c.shutdownSend();
  bool ended = false;
  EXPECT_EQ(c.readToEnd(&ended), "");
  EXPECT_TRUE(ended);

  // Later connections, some at once, resume the outbound's TLS session and carry bytes the same.
  std::vector<std::unique_ptr<TcpClient>> later;
  for (int i = 0; i < 4; ++i) {
    later.push_back(std::make_unique<TcpClient>(*home->boundPort("socks")));
    ASSERT_EQ(later.back()->socksConnect("127.0.0.1", echoA.port()), 0) << i;
  }
  for (std::size_t i = 0; i < later.size(); ++i) {
    std::string text = "again " + std::to_string(i);
    ASSERT_TRUE(later[i]->send(text));
    EXPECT_EQ(later[i]->read(text.size()), text);
  }
}

// The connector makes its next relay connection ahead; one the relay has closed meanwhile is
// not used, and the session connects afresh.
TEST_F(ProxyEngineTest, ConnectionMadeAheadIsUsedOnlyWhileOpen) {
  auto home = connector(test::kAliceId, test::testCerts().caPem);
  ASSERT_TRUE(home);
  const int socks = *home->boundPort("socks");
  auto roundTrip = [&](const std::string& text) {
    TcpClient c(socks);
    if (c.socksConnect("127.0.0.1", echoA.port()) != 0 || !c.send(text)) return std::string("(no tunnel)");
    return c.read(text.size());
  };
  EXPECT_EQ(roundTrip("first"), "first");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the next connection is made
  EXPECT_EQ(roundTrip("ahead"), "ahead");

  // The relay restarts on its port: the connection made ahead to the old one has been closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int port = relayPort;
  relay.reset();
  startRelay(port);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(roundTrip("after " + std::to_string(i)), "after " + std::to_string(i)) << i;
  EXPECT_EQ(echoA.accepted(), 5);
}

TEST_F(ProxyEngineTest, RelayRulesAreTheFirewall) {
  struct Case {
    std::string user, host;
    bool toA;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {test::kAliceId, "127.0.0.1", true, true},   {test::kAliceId, "127.0.0.1", false, false},
      {test::kBobId, "127.0.0.1", false, true},    {test::kBobId, "127.0.0.1", true, false},
      {test::kAliceId, "localhost", true, false},  // a name is no IP destination, whatever it resolves to
      {test::kAliceId, "127.0.0.2", true, false},
  };
  for (const Case& k : cases) {
    int beforeA = echoA.accepted(), beforeB = echoB.accepted();
    int port = k.toA ? echoA.port() : echoB.port();
    EXPECT_EQ(vlessReaches(k.user, k.host, port), k.allowed) << k.user << " " << k.host << ":" << port;
    if (!k.allowed) {
      EXPECT_EQ(echoA.accepted(), beforeA);
      EXPECT_EQ(echoB.accepted(), beforeB);
    }
  }
}

// A destination that ends having sent nothing still gets the client the response header, then a
// clean end.
TEST_F(ProxyEngineTest, ResponseHeaderComesBeforeTheEnd) {
  TlsClient c(relayPort, test::testCerts().caPem, "relay.test");
  ASSERT_TRUE(c.handshaken());
  ASSERT_TRUE(c.send(test::vlessHeader(test::kAliceId, "127.0.0.1", echoA.port())));
  c.shutdownSend();  // the echo server ends in turn, having echoed nothing
  bool ended = false;
  EXPECT_EQ(c.readToEnd(&ended), std::string("\0\0", 2));
  EXPECT_TRUE(ended);
}

TEST_F(ProxyEngineTest, UnknownUsersAndMalformedHeadersGetNoReply) {
  std::string good = test::vlessHeader(test::kAliceId, "127.0.0.1", echoA.port());
  std::string udp = good;
  udp[18] = '\x02';
  std::string badAddressType = good;
  badAddressType[21] = '\x07';
  const std::vector<std::string> requests = {
      test::vlessHeader(kUnknownId, "127.0.0.1", echoA.port()) + "ping",
      std::string(1, '\x01') + good.substr(1) + "ping",  // version 1
      udp + "ping",
      badAddressType + "ping",
  };
  for (const std::string& request : requests) {
    TlsClient c(relayPort, test::testCerts().caPem, "relay.test");
    ASSERT_TRUE(c.handshaken());
    ASSERT_TRUE(c.send(request));
    bool ended = false;
    EXPECT_EQ(c.readToEnd(&ended), "");
    EXPECT_TRUE(ended);
  }
  EXPECT_EQ(echoA.accepted(), 0);
  // Plain bytes where TLS belongs end the same way.
  TcpClient plain(relayPort);
  ASSERT_TRUE(plain.send(good + "ping"));
  bool ended = false;
  EXPECT_EQ(plain.readToEnd(&ended).find("ping"), std::string::npos);
  EXPECT_TRUE(ended);
}

TEST_F(ProxyEngineTest, BothTlsVersionsServe) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    TlsClient c(relayPort, test::testCerts().caPem, "relay.test", version);
    ASSERT_TRUE(c.handshaken()) << version;
    EXPECT_EQ(c.version(), version);
    ASSERT_TRUE(c.send(test::vlessHeader(test::kBobId, "127.0.0.1", echoB.port()) + "ping"));
    EXPECT_EQ(c.read(6), std::string("\0\0ping", 6));
  }
}

// The limit of the tests is 500 ms, the clients wait 5 s: an end seen in time is the engine's doing.
TEST_F(ProxyEngineTest, SilentClientsAreDroppedAfterTheHandshakeDeadline) {
  auto home = connector(test::kAliceId, test::testCerts().caPem);
  ASSERT_TRUE(home);
  {
    TcpClient silent(relayPort);
    bool ended = false;
    silent.readToEnd(&ended);
    EXPECT_TRUE(ended) << "before TLS";
  }
  {
    TlsClient quiet(relayPort, test::testCerts().caPem, "relay.test");
    ASSERT_TRUE(quiet.handshaken());
    ASSERT_TRUE(quiet.send(test::vlessHeader(test::kAliceId, "127.0.0.1", echoA.port()).substr(0, 10)));
    bool ended = false;
    quiet.readToEnd(&ended);
    EXPECT_TRUE(ended) << "inside the header";
  }
  {
    TcpClient socks(*home->boundPort("socks"));
    ASSERT_TRUE(socks.send(std::string("\x05\x01", 2)));
    bool ended = false;
    socks.readToEnd(&ended);
    EXPECT_TRUE(ended) << "inside the SOCKS greeting";
  }
  EXPECT_EQ(echoA.accepted(), 0);
}

TEST_F(ProxyEngineTest, SocksAnswersWhatItDoesNotDo) {
  auto home = connector(test::kAliceId, test::testCerts().caPem);
  ASSERT_TRUE(home);
  int port = *home->boundPort("socks");
  struct Case {
    std::string request, reply;
  };
  const std::string greeting("\x05\x01\x00", 3);
  const std::string accepted("\x05\x00", 2);
  const std::string target("\x01\x7f\x00\x00\x01\x1f\x90", 7);
  const std::vector<Case> cases = {
      {std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2)},  // username/password only
      {greeting + std::string("\x05\x02\x00", 3) + target, accepted + std::string("\x05\x07", 2)},  // BIND
      {greeting + std::string("\x05\x03\x00", 3) + target, accepted + std::string("\x05\x07", 2)},  // UDP ASSOCIATE
      {greeting + std::string("\x05\x01\x00\x09", 4), accepted + std::string("\x05\x08", 2)},        // address type 9
      {greeting, accepted},  // the probe: a greeting, then the peer goes
  };
  for (const Case& k : cases) {
    TcpClient c(port);
    ASSERT_TRUE(c.send(k.request));
    c.shutdownSend();
    bool ended = false;
    std::string reply = c.readToEnd(&ended);
    EXPECT_EQ(reply.substr(0, k.reply.size()), k.reply);
    EXPECT_TRUE(ended);
  }
  // After all that the entry still serves, also a client that sends its greeting, its request
  // and its first bytes at once without waiting for the answers: those bytes go on upstream.
  TcpClient c(port);
  const std::string echoTarget = std::string("\x01\x7f\x00\x00\x01", 5) + static_cast<char>(echoA.port() >> 8) +
                                 static_cast<char>(echoA.port() & 0xff);
  ASSERT_TRUE(c.send(greeting + std::string("\x05\x01\x00", 3) + echoTarget + "still"));
  EXPECT_EQ(c.read(4), accepted + std::string("\x05\x00", 2));
  c.read(8);  // the rest of the reply: reserved byte, address type, bound address and port
  EXPECT_EQ(c.read(5), "still");
}

// The runtime's readiness probe: a greeting, the answer, then the peer goes. The entry ends its
// side at once (its deadline here is a minute, so an end seen is its answer to the peer's), opens
// nothing upstream and writes no line even at debug level.
TEST(ProxySocksProbe, GreetingOnlyProbeCostsNothing) {
  test::EchoServer upstream;  // where the relay would be: anything the probes opened would arrive here
  std::string document = test::edit(test::connectorDocument(0, upstream.port(), test::kAliceId, test::testCerts().caPem),
                                    R"("level":"warn")", R"("level":"debug")");
  auto options = readOptions(document);
  ASSERT_TRUE(options) << options.error().text();
  options->handshakeTimeout = std::chrono::minutes(1);
  auto engine = Engine::create(std::move(*options));
  ASSERT_TRUE(engine) << engine.error().text();
  ASSERT_TRUE((*engine)->start());
  int port = *(*engine)->boundPort("socks");

  testing::internal::CaptureStderr();
  for (int i = 0; i < 20; ++i) {
    TcpClient probe(port);
    ASSERT_TRUE(probe.send(std::string("\x05\x01\x00", 3)));
    EXPECT_EQ(probe.read(2), std::string("\x05\x00", 2));
    probe.shutdownSend();
    bool ended = false;
    EXPECT_EQ(probe.readToEnd(&ended), "");
    EXPECT_TRUE(ended) << "probe " << i;
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(upstream.accepted(), 0);
}

TEST_F(ProxyEngineTest, OutboundRefusesAServerItCannotVerify) {
  struct Case {
    std::string pem, name, what;
  };
  const std::vector<Case> cases = {
      {test::testCerts().otherPem, "relay.test", "another certificate as the only root"},
      {test::testCerts().caPem, "other.test", "a name the certificate does not carry"},
      {"", "relay.test", "the system's roots, which do not hold the test CA"},
  };
  for (const Case& k : cases) {
    auto home = connector(test::kAliceId, k.pem, k.name);
    ASSERT_TRUE(home);
    TcpClient c(*home->boundPort("socks"));
    int reply = c.socksConnect("127.0.0.1", echoA.port());
    EXPECT_NE(reply, 0) << k.what;
    EXPECT_NE(reply, -1) << k.what << ": a SOCKS failure reply is expected";
  }
  EXPECT_EQ(echoA.accepted(), 0);
}

// A SOCKS entry with its own rules: reject is answered "not allowed", the rest goes direct.
TEST_F(ProxyEngineTest, SocksRulesRejectAndRouteDirect) {
  std::string document = R"({"log":{"level":"error"},
    "inbounds":[{"type":"socks","tag":"in","listen":"127.0.0.1","listen_port":0}],
    "outbounds":[{"type":"direct","tag":"out"}],
    "route":{"rules":[{"port":[)" + std::to_string(echoA.port()) + R"(],"action":"reject"}],"final":"out"}})";
  auto engine = test::startEngine(document);
  ASSERT_TRUE(engine);
  int port = *engine->boundPort("in");
  {
    TcpClient c(port);
    EXPECT_EQ(c.socksConnect("127.0.0.1", echoA.port()), 2);
  }
  {
    TcpClient c(port);
    ASSERT_EQ(c.socksConnect("localhost", echoB.port()), 0);  // a name, resolved by the engine
    ASSERT_TRUE(c.send("direct"));
    EXPECT_EQ(c.read(6), "direct");
  }
  {
    // Nothing listens there any more: the connection is refused.
    int closedPort = 0;
    {
      test::EchoServer gone;
      closedPort = gone.port();
    }
    TcpClient c(port);
    EXPECT_EQ(c.socksConnect("127.0.0.1", closedPort), 5);
  }
  EXPECT_EQ(echoA.accepted(), 0);
}

TEST_F(ProxyEngineTest, CloseEndsOpenConnectionsAndListeners) {
  auto home = connector(test::kAliceId, test::testCerts().caPem);
  ASSERT_TRUE(home);
  int port = *home->boundPort("socks");
  TcpClient c(port);
  ASSERT_EQ(c.socksConnect("127.0.0.1", echoA.port()), 0);
  ASSERT_TRUE(c.send("x"));
  ASSERT_EQ(c.read(1), "x");
  home->close();
  bool ended = false;
  c.readToEnd(&ended);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(home->boundPort("socks").has_value());
  TcpClient late(port);
  EXPECT_FALSE(late.connected());
  relay->close();
  TcpClient lateRelay(relayPort);
  EXPECT_FALSE(lateRelay.connected());
}

// A VLESS connection through the relay to an echo server, held open.
struct HeldTransfer {
  HeldTransfer(int relayPort, const std::string& uuid, int port) : tls(relayPort, test::testCerts().caPem, "relay.test") {
    opened = tls.handshaken() && tls.send(test::vlessHeader(uuid, "127.0.0.1", port) + "ping") &&
             tls.read(6) == std::string("\0\0ping", 6);
  }
  bool runs() { return tls.send("pong") && tls.read(4) == "pong"; }
  TlsClient tls;
  bool opened = false;
};

std::vector<std::string> rowNames(const Engine& engine) {
  std::vector<std::string> names;
  for (const UserTraffic& row : engine.traffic()) names.push_back(row.name);
  return names;
}

// A running engine takes new users, rules and a log level in place: open connections the new
// settings still allow run on, the others are cut and counted, new ones take the new settings.
// Anything else it refuses, and runs on as it was.
TEST_F(ProxyEngineTest, AChangeInPlaceCutsOnlyTheConnectionsItNoLongerAllows) {
  const std::string base = test::relayDocument(test::testCerts().serverCert, test::testCerts().serverKey, 0, rules);
  const std::string bobUser = std::string(R"(,{"name":"bob","uuid":")") + test::kBobId + R"("})";
  const std::string carolId = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
  struct Case {
    std::string name;
    std::string next;
    bool inPlace;        // false: refused, the engine runs on as it was
    std::uint64_t cut;
    bool aliceRuns, bobRuns;
    std::string bobId;   // the id bob reaches echo B with afterwards; empty: none
    std::vector<std::string> rows;
  };
  const std::vector<std::string> aliceAndBob{"alice", "bob"};
  const std::vector<Case> cases{
      {"the same document", base, true, 0, true, true, test::kBobId, aliceAndBob},
      {"a log level", test::edit(base, R"("level":"")", R"("level":"debug")"), true, 0, true, true, test::kBobId, aliceAndBob},
      {"a new user", test::edit(base, bobUser, bobUser + R"(,{"name":"carol","uuid":")" + carolId + R"("})"), true, 0, true,
       true, test::kBobId, {"alice", "bob", "carol"}},
      {"bob's id changed", test::edit(base, test::kBobId, kUnknownId), true, 1, true, false, kUnknownId, aliceAndBob},
      {"bob removed", test::edit(base, bobUser, ""), true, 1, true, false, "", {"alice"}},
      {"alice's destination now refused",
       test::edit(base, R"("port":[)" + std::to_string(echoA.port()), R"("port":[)" + std::to_string(echoB.port())), true, 1,
       false, true, test::kBobId, aliceAndBob},
      {"the listener's address", test::edit(base, R"("listen":"127.0.0.1")", R"("listen":"127.0.0.2")"), false, 0, true, true,
       test::kBobId, aliceAndBob},
  };
  const std::optional<Options> baseOptions = test::testOptions(base);
  ASSERT_TRUE(baseOptions);
  for (const Case& c : cases) {
    HeldTransfer alice(relayPort, test::kAliceId, echoA.port());
    HeldTransfer bob(relayPort, test::kBobId, echoB.port());
    ASSERT_TRUE(alice.opened && bob.opened) << c.name;
    const std::optional<Options> next = test::testOptions(c.next);
    ASSERT_TRUE(next) << c.name;

    auto change = relay->prepareChange(*next);
    ASSERT_EQ(change.has_value(), c.inPlace) << c.name;
    if (change) {
      EXPECT_EQ((*change)(), c.cut) << c.name;
    }
    EXPECT_EQ(alice.runs(), c.aliceRuns) << c.name;
    EXPECT_EQ(bob.runs(), c.bobRuns) << c.name;
    EXPECT_EQ(vlessReaches(test::kAliceId, "127.0.0.1", echoA.port()), c.aliceRuns) << c.name;
    if (!c.bobId.empty()) {
      EXPECT_TRUE(vlessReaches(c.bobId, "127.0.0.1", echoB.port())) << c.name;
    }
    if (c.bobId != test::kBobId) {
      EXPECT_FALSE(vlessReaches(test::kBobId, "127.0.0.1", echoB.port())) << c.name;
    }
    EXPECT_EQ(rowNames(*relay), c.rows) << c.name;

    auto back = relay->prepareChange(*baseOptions);
    ASSERT_TRUE(back) << c.name;
    (*back)();
  }
}

}  // namespace
}  // namespace tavrin::proxy
