// Debian's v2ray as an app with its mux switch on, through our VLESS inbound to services on
// loopback: every stream's bytes arrive whole, many streams run side by side in few connections,
// one stream's reset leaves the others running, and the app's lost connection ends every stream.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <thread>

#include "engines/proxy/documents.hpp"
#include "engines/proxy/harness.hpp"
#include "support/test_certs.hpp"
#include "support/v2ray.hpp"

namespace tavrin::proxy {
namespace {

using test::TcpClient;
using tavrin::test::TcpListener;

std::string pattern(std::size_t size, std::size_t seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 13) & 0xff);
  return s;
}

// alice may reach anything on 127.0.0.1 but `closedPort`; bob nothing.
std::string relayFor(int closedPort) {
  std::string rules = R"({"auth_user":["alice"],"port":[)" + std::to_string(closedPort) +
                      R"(],"action":"reject"},{"auth_user":["alice"],"ip_cidr":["127.0.0.1/32"],"action":"route","outbound":"direct"})";
  return test::relayDocument(test::testCerts().serverCert, test::testCerts().serverKey, 0, rules);
}

UserTraffic trafficOf(const Engine& engine, const std::string& name) {
  for (const UserTraffic& row : engine.traffic()) {
    if (row.name == name) return row;
  }
  return {};
}

// The counts once `done` holds for them: a stream's last bytes count just after they are sent.
UserTraffic settledTraffic(const Engine& engine, const std::string& name, const std::function<bool(const UserTraffic&)>& done) {
  UserTraffic row = trafficOf(engine, name);
  for (int i = 0; i < 200 && !done(row); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    row = trafficOf(engine, name);
  }
  return row;
}

// Echoes `size` bytes written and read at once through the SOCKS entry; false on any difference.
bool echoes(int socksPort, int echoPort, std::size_t size, std::size_t seed) {
  TcpClient c(socksPort, 20);
  if (c.socksConnect("127.0.0.1", echoPort) != 0) return false;
  const std::string bulk = pattern(size, seed);
  bool sent = false;
  std::thread writer([&] { sent = c.send(bulk); });
  std::string back = c.read(bulk.size());
  writer.join();
  return sent && back == bulk;
}

class V2RayMuxTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (tavrin::test::v2rayBinary().empty()) GTEST_SKIP() << "v2ray is not installed";
    relay = test::startEngine(relayFor(blocked.port()));
    ASSERT_TRUE(relay);
    socksPort = tavrin::test::freePort();
    app = tavrin::test::startV2RayClient(
        socksPort, {"127.0.0.1", *relay->boundPort("proxy"), test::kAliceId, "relay.test", test::testCerts().caFile},
        GetParam());
    ASSERT_TRUE(app->ready()) << app->output();
  }

  test::EchoServer echo;
  TcpListener blocked;  // a port the rules refuse alice
  std::unique_ptr<Engine> relay;
  int socksPort = 0;
  std::unique_ptr<tavrin::test::V2Ray> app;
};

TEST_P(V2RayMuxTest, ManyStreamsSideBySideEachArriveWhole) {
  // One stream larger than any buffer on the way, then many at once, some large, most small.
  ASSERT_TRUE(echoes(socksPort, echo.port(), 3 << 20, 0));
  constexpr int streams = 24;
  std::atomic<int> whole{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < streams; ++i) {
    clients.emplace_back([&, i] {
      if (echoes(socksPort, echo.port(), i % 6 == 0 ? (1 << 20) : 3000 + static_cast<std::size_t>(i) * 97, i)) ++whole;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(whole.load(), streams);
  EXPECT_EQ(echo.accepted(), streams + 1);
  UserTraffic alice = settledTraffic(*relay, "alice", [](const UserTraffic& t) { return t.open == 0 && t.up == t.down; });
  EXPECT_EQ(alice.opened, static_cast<std::uint64_t>(streams + 1));
  EXPECT_GE(alice.up, std::uint64_t{3} << 20);
  EXPECT_EQ(alice.up, alice.down);
}

TEST_P(V2RayMuxTest, TheRulesHoldForEachStream) {
  TcpClient refused(socksPort, 10);
  if (refused.socksConnect("127.0.0.1", blocked.port()) == 0 && refused.send("ping")) {
    bool ended = false;
    EXPECT_EQ(refused.readToEnd(&ended), "");
    EXPECT_TRUE(ended);
  }
  EXPECT_EQ(blocked.accept(200), nullptr);
  EXPECT_TRUE(echoes(socksPort, echo.port(), 70000, 1));  // the connection carries on
  EXPECT_EQ(trafficOf(*relay, "alice").refused, 1u);
}

TEST_P(V2RayMuxTest, AResetStreamLeavesTheOthersRunning) {
  TcpListener service;
  TcpClient kept(socksPort, 10);
  ASSERT_EQ(kept.socksConnect("127.0.0.1", echo.port()), 0);
  ASSERT_TRUE(kept.send("before"));
  ASSERT_EQ(kept.read(6), "before");

  auto doomed = std::make_unique<TcpClient>(socksPort, 10);
  ASSERT_EQ(doomed->socksConnect("127.0.0.1", service.port()), 0);
  ASSERT_TRUE(doomed->send("hello"));
  auto far = service.accept(5000, 10);
  ASSERT_TRUE(far);
  ASSERT_EQ(far->read(5), "hello");
  // The app drops its side with a reset: the stream's destination sees its end.
  linger hard{1, 0};
  ::setsockopt(doomed->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  doomed.reset();
  bool ended = false;
  far->readToEnd(&ended);
  EXPECT_TRUE(ended);

  const std::string after = pattern(200000, 3);
  std::thread writer([&] { EXPECT_TRUE(kept.send(after)); });
  EXPECT_TRUE(kept.read(after.size()) == after);
  writer.join();
}

TEST_P(V2RayMuxTest, TheAppsLostConnectionEndsEveryStream) {
  TcpListener service;
  constexpr int streams = 5;
  std::vector<std::unique_ptr<TcpClient>> near, far;
  for (int i = 0; i < streams; ++i) {
    near.push_back(std::make_unique<TcpClient>(socksPort, 10));
    ASSERT_EQ(near.back()->socksConnect("127.0.0.1", service.port()), 0);
    ASSERT_TRUE(near.back()->send("open"));
    far.push_back(service.accept(5000, 10));
    ASSERT_TRUE(far.back());
    ASSERT_EQ(far.back()->read(4), "open");
  }
  ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
  for (auto& f : far) {
    bool ended = false;
    f->readToEnd(&ended);
    EXPECT_TRUE(ended);
  }
  EXPECT_EQ(settledTraffic(*relay, "alice", [](const UserTraffic& t) { return t.open == 0; }).open, 0u);
}

// 1: a stream per connection, still framed; 8: v2ray's default; 64: many in one.
INSTANTIATE_TEST_SUITE_P(Concurrency, V2RayMuxTest, ::testing::Values(1, 8, 64),
                         [](const ::testing::TestParamInfo<int>& info) { return "Streams" + std::to_string(info.param); });

}  // namespace
}  // namespace tavrin::proxy
