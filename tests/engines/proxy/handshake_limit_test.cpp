// Handshakes in progress on a TLS inbound: one source's share, the inbound's total, who makes room
// when it is full, and the one log line a flood costs. Sources are loopback addresses other than
// 127.0.0.1 (which, like ::1, the entry and this machine's own clients come from).
#include <gtest/gtest.h>


#include <chrono>
#include <thread>

#include "engines/proxy/documents.hpp"
#include "engines/proxy/harness.hpp"
#include "support/test_certs.hpp"

namespace tavrin::proxy {
namespace {

using namespace std::chrono_literals;
using test::TcpClient;
using test::TlsClient;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPerSource = 4;
constexpr std::size_t kTotal = 8;

// Whether the engine ends the connection, having sent nothing (within the client's time limit).
bool endedSoon(TcpClient& client) {
  bool ended = false;
  std::string got = client.readToEnd(&ended);
  return ended && got.empty();
}

class HandshakeLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string rule = R"({"auth_user":["alice"],"ip_cidr":["127.0.0.1/32"],"action":"route","outbound":"direct","port":[)" +
                       std::to_string(echo.port()) + "]}";
    relay = test::startEngine(test::relayDocument(test::testCerts().serverCert, test::testCerts().serverKey, 0, rule),
                              [](Options& options) {
                                options.handshakeTimeout = 20s;  // stalled handshakes stay for the whole test
                                options.handshakesPerSource = kPerSource;
                                options.handshakesPerInbound = kTotal;
                                options.threads = 2;
                              });
    ASSERT_TRUE(relay);
    port = *relay->boundPort("proxy");
  }

  // Connections from `source` that send nothing: each holds a place until the deadline.
  void stall(const std::string& source, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      stalled.push_back(std::make_unique<TcpClient>(TcpClient::From{source}, port, 2));
      ASSERT_TRUE(stalled.back()->connected());
      // Accepted and counted before the next: two reactors accept, so connections made back to
      // back may be counted in either order, and the tests name the oldest.
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(150ms);
  }

  // A whole VLESS exchange from `source`.
  bool reaches(const std::string& source) {
    TlsClient c(port, test::testCerts().caPem, "relay.test", 0, source);
    if (!c.handshaken() || !c.send(test::vlessHeader(test::kAliceId, "127.0.0.1", echo.port()) + "ping")) return false;
    return c.read(6) == std::string("\0\0ping", 6);
  }

  test::EchoServer echo;
  std::unique_ptr<Engine> relay;
  int port = 0;
  std::vector<std::unique_ptr<TcpClient>> stalled;
};

TEST_F(HandshakeLimitTest, OneSourceHoldsItsShareAndTheRestAreClosedAtOnceWithOneLogLine) {
  testing::internal::CaptureStderr();
  stall("127.0.0.2", kPerSource);
  for (int i = 0; i < 3; ++i) {
    TcpClient over(TcpClient::From{"127.0.0.2"}, port, 2);
    auto tried = Clock::now();
    EXPECT_TRUE(endedSoon(over)) << i;
    EXPECT_LT(Clock::now() - tried, 1s) << i;
  }
  EXPECT_TRUE(reaches("127.0.0.3"));
  // The ones holding the share were not touched.
  for (auto& client : stalled) EXPECT_TRUE(client->quiet());
  std::string log = testing::internal::GetCapturedStderr();
  const std::string line = "127.0.0.2 holds 4 handshakes in progress";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;  // one line for the whole flood
}

TEST_F(HandshakeLimitTest, WhenEveryPlaceIsTakenANewcomerPushesOutTheOldestOfTheLargestSource) {
  testing::internal::CaptureStderr();
  stall("127.0.0.3", 1);
  stall("127.0.0.2", kPerSource);
  stall("127.0.0.3", kTotal - kPerSource - 2);
  stall("127.0.0.6", 1);
  // Every place is taken: a newcomer gets in, and the oldest connection of 127.0.0.2 (the source
  // holding the most, not the older 127.0.0.3 one) makes room for it.
  auto came = Clock::now();
  EXPECT_TRUE(reaches("127.0.0.4"));
  EXPECT_TRUE(endedSoon(*stalled[1]));
  EXPECT_LT(Clock::now() - came, 2s);
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    if (i != 1) {
      EXPECT_TRUE(stalled[i]->quiet()) << i;
    }
  }
  // The place the newcomer used is free again once its request is read: no further eviction.
  EXPECT_TRUE(reaches("127.0.0.5"));
  EXPECT_TRUE(stalled[2]->quiet());
  std::string log = testing::internal::GetCapturedStderr();
  const std::string line = "every place for handshakes in progress is taken";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;  // one line for the whole flood
}

// The entry hands every public client over from 127.0.0.1: those count only towards the total.
TEST_F(HandshakeLimitTest, ConnectionsFrom127001CountOnlyTowardsTheTotal) {
  stall("127.0.0.1", kPerSource + 2);
  EXPECT_TRUE(reaches("127.0.0.1"));
  for (auto& client : stalled) EXPECT_TRUE(client->quiet());
}

}  // namespace
}  // namespace tavrin::proxy
