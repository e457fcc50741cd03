// What one source (here a loopback address other than 127.0.0.1) may hold of the entry: its share
// of the ClientHello slots, its share of the proxy handshakes not yet answered, and no more; a
// newcomer from elsewhere gets in while the slots are full; and a flood costs one log line.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "frontend/entry_fixture.hpp"
#include "support/flood.hpp"

namespace tavrin {
namespace {

class SourceShareTest : public FrontendTest {
 protected:
  // A hello for the proxy name from `source` that reaches the stand-in proxy as it was sent.
  bool reachesProxy(const std::string& source = "127.0.0.1") {
    std::string hello = helloFor(kProxyName);
    test::TcpClient client(test::TcpClient::From{source}, port, 2);
    if (!client.send(hello)) return false;
    auto upstream = proxy.accept(1000);
    return upstream && upstream->read(hello.size()) == hello;
  }
  // A hello for another name that the manager is handed with its bytes.
  bool reachesManager() {
    std::string hello = helloFor("manager.test");
    test::TcpClient client(port, 2);
    if (!client.send(hello)) return false;
    auto handed = managerAccept(1000ms);
    return handed && handed->prefix == hello;
  }
};

// 400 connections from 127.0.0.2 for six seconds (longer than the hello deadline, so every kind
// of slot turnover happens), silent or stalled after 40 bytes of a hello, while 127.0.0.1 opens
// proxy and manager connections.
TEST_F(SourceShareTest, FourHundredStalledConnectionsFromOneSourceDoNotShutOutAnother) {
  const std::string hello = helloFor(kProxyName);
  for (const std::string& opening : {std::string(), hello.substr(0, 40)}) {
    SCOPED_TRACE(opening.empty() ? "silent" : "40 bytes of a hello");
    start();
    testing::internal::CaptureStderr();
    int attempts = 0, succeeded = 0;
    {
      test::Flood flood("127.0.0.2", port, 400, opening);
      std::this_thread::sleep_for(300ms);
      for (auto until = Clock::now() + 6s; Clock::now() < until; ++attempts) {
        if (attempts % 2 == 0 ? reachesProxy() : reachesManager()) ++succeeded;
        std::this_thread::sleep_for(100ms);
      }
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GE(attempts, 20);  // the user kept trying all through the flood
    EXPECT_GE(succeeded * 100, attempts * 95) << succeeded << " of " << attempts;
    const std::string line = "public entry: 127.0.0.2 holds 16 connections reading their ClientHello";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;  // one line for the whole flood
    TearDown();
    entry.reset();
    manager.reset();
  }
}

// Sixteen sources hold every slot with silent connections: one of them is held to its share, a
// newcomer from elsewhere takes the oldest's slot at once, and the rest go at the deadline.
TEST_F(SourceShareTest, WhenTheSlotsAreFullANewcomerTakesTheOldestSilentOnesPlace) {
  start();
  const int sources = Frontend::kHelloSlots / Frontend::kHelloSlotsPerSource;
  auto opened = Clock::now();
  std::vector<std::unique_ptr<test::TcpClient>> silent;
  for (int s = 0; s < sources; ++s) {
    for (int i = 0; i < Frontend::kHelloSlotsPerSource; ++i) {
      silent.push_back(std::make_unique<test::TcpClient>(test::TcpClient::From{"127.0.0." + std::to_string(2 + s)}, port, 9));
      ASSERT_TRUE(silent.back()->connected());
    }
  }
  std::this_thread::sleep_for(300ms);
  for (auto& client : silent) ASSERT_TRUE(client->quiet());

  test::TcpClient overShare(test::TcpClient::From{"127.0.0.2"}, port, 2);
  auto tried = Clock::now();
  EXPECT_TRUE(closedSilently(overShare));
  EXPECT_LT(Clock::now() - tried, 1s);

  tried = Clock::now();
  EXPECT_TRUE(reachesProxy());
  EXPECT_TRUE(closedSilently(*silent.front()));
  EXPECT_LT(Clock::now() - tried, 2s);
  for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_TRUE(silent[i]->quiet()) << i;

  EXPECT_TRUE(closedSilently(*silent[1]));
  EXPECT_GE(Clock::now() - opened, 5s);
  EXPECT_LT(Clock::now() - opened, 8s);
  for (auto& client : silent) EXPECT_TRUE(closedSilently(*client));
  EXPECT_TRUE(reachesProxy("127.0.0.2"));
}

// Spliced proxy connections whose client has not answered the proxy engine's first flight: one
// source holds its share of them, bytes of its own before that flight do not count as an answer,
// and an answer frees the place.
TEST_F(SourceShareTest, OneSourceHoldsItsShareOfUnansweredProxyHandshakes) {
  start();
  const std::string hello = helloFor(kProxyName);
  std::vector<std::unique_ptr<test::TcpClient>> clients, upstreams;
  for (int i = 0; i < Frontend::kProxyHandshakesPerSource; ++i) {
    clients.push_back(std::make_unique<test::TcpClient>(test::TcpClient::From{"127.0.0.2"}, port, 2));
    ASSERT_TRUE(clients.back()->send(hello));
    upstreams.push_back(proxy.accept(2000));
    ASSERT_TRUE(upstreams.back()) << i;
    ASSERT_EQ(upstreams.back()->read(hello.size()), hello);
  }
  ASSERT_TRUE(clients.front()->send("early"));
  ASSERT_EQ(upstreams.front()->read(5), "early");

  test::TcpClient over(test::TcpClient::From{"127.0.0.2"}, port, 2);
  ASSERT_TRUE(over.send(hello));
  EXPECT_TRUE(closedSilently(over));
  EXPECT_EQ(proxy.accept(300), nullptr);
  EXPECT_TRUE(reachesProxy("127.0.0.1"));

  // The proxy engine speaks, the client answers: that handshake is under way, its place free.
  ASSERT_TRUE(upstreams.front()->send("flight"));
  ASSERT_EQ(clients.front()->read(6), "flight");
  ASSERT_TRUE(clients.front()->send("answer"));
  ASSERT_EQ(upstreams.front()->read(6), "answer");
  EXPECT_TRUE(reachesProxy("127.0.0.2"));
}

}  // namespace
}  // namespace tavrin
