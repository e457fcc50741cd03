// The entry in front of a real proxy engine: in this process the engine's inbound takes each proxy
// connection straight from the entry, hello replayed; a proxy elsewhere is dialled. Either way a
// VLESS client reaches the service behind the engine, and the engine holds each source's stalled
// handshakes to its share by the client's own address.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engines/proxy/documents.hpp"
#include "engines/proxy/engine.hpp"
#include "engines/proxy/harness.hpp"
#include "frontend/entry_fixture.hpp"
#include "support/loopback.hpp"
#include "support/test_certs.hpp"

namespace tavrin {
namespace {

using test::TcpClient;
using proxy::test::TlsClient;

constexpr std::size_t kPerSource = 3;

class HandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string rule = R"({"auth_user":["alice"],"ip_cidr":["127.0.0.1/32"],"action":"route","outbound":"direct","port":[)" +
                       std::to_string(echo.port()) + "]}";
    engine = proxy::test::startEngine(
        proxy::test::relayDocument(test::testCerts().serverCert, test::testCerts().serverKey, 0, rule),
        [](proxy::Options& options) {
          options.handshakeTimeout = 20s;  // stalled handshakes stay for the whole test
          options.handshakesPerSource = kPerSource;
          options.threads = 2;
        });
    ASSERT_TRUE(engine);
    engineAddress = "127.0.0.1:" + std::to_string(*engine->boundPort("proxy"));
  }

  // The entry in front of the engine: handing over in-process, or dialling `engineAddress`.
  void startEntry(bool inProcess) {
    // Handed over, the address is one nothing listens on: only the hand-over can reach the engine.
    target = inProcess ? ProxyTarget{parseIPEndpoint("127.0.0.1:" + std::to_string(test::freePort())), "relay.test", true,
                                              engine->adopter()}
                       : ProxyTarget{parseIPEndpoint(engineAddress), "relay.test", true, {}};
    auto made = NewFrontend(threads.io().get_executor(), "127.0.0.1:0", nullptr, [this] { return target; });
    ASSERT_TRUE(made.has_value()) << made.error().text();
    entry = *made;
    served = asio::co_spawn(threads.io(), entry->Serve(), asio::use_future);
    port = entry->localEndpoint().port();
  }

  void TearDown() override {
    stalled.clear();
    if (entry) {
      entry->Close();
      EXPECT_EQ(served.wait_for(5s), std::future_status::ready);
    }
    if (engine) engine->close();
  }

  // A whole VLESS exchange through the entry from `source`.
  bool reaches(const std::string& source = "127.0.0.1", const std::string& payload = "ping") {
    TlsClient c(port, test::testCerts().caPem, "RELAY.test", 0, source);
    if (!c.handshaken() || !c.send(proxy::test::vlessHeader(proxy::test::kAliceId, "127.0.0.1", echo.port()) + payload)) {
      return false;
    }
    return c.read(2 + payload.size()) == std::string("\0\0", 2) + payload;
  }

  // Connections from `source` that send their ClientHello and then nothing: past the entry,
  // each holds a place among the engine's handshakes in progress until the deadline.
  void stallHandshakes(const std::string& source, std::size_t count) {
    const std::string hello = helloFor("relay.test");
    for (std::size_t i = 0; i < count; ++i) {
      stalled.push_back(std::make_unique<TcpClient>(TcpClient::From{source}, port, 2));
      ASSERT_TRUE(stalled.back()->connected());
      ASSERT_TRUE(stalled.back()->send(hello));
      EXPECT_FALSE(stalled.back()->read(5).empty()) << "the engine answers a stalled hello " << i;
    }
  }

  test::EchoServer echo;
  std::unique_ptr<proxy::Engine> engine;
  std::string engineAddress;
  test::IoThreads threads{2};
  ProxyTarget target;
  std::shared_ptr<Frontend> entry;
  std::future<Result<void>> served;
  int port = 0;
  std::vector<std::unique_ptr<TcpClient>> stalled;
};

TEST_F(HandoverTest, HandedOverInProcessAVlessExchangeReachesTheService) {
  startEntry(true);
  EXPECT_TRUE(reaches());
  // Bytes that arrive with the hello and after it, in both directions and in bulk.
  EXPECT_TRUE(reaches("127.0.0.1", std::string(300 * 1024, 'x')));
  EXPECT_EQ(echo.accepted(), 2);
}

TEST_F(HandoverTest, AProxyNotInThisProcessIsDialled) {
  startEntry(false);
  EXPECT_TRUE(reaches());
  EXPECT_EQ(echo.accepted(), 1);
}

// Stalled handshakes that came through the entry count against the client's own address, as if
// the engine had accepted them itself: a fourth from the same source is closed unanswered, while
// another source is still served. Counted as the entry's 127.0.0.1, none would be held at all.
TEST_F(HandoverTest, HandedOverHandshakesCountAgainstTheirOwnSource) {
  startEntry(true);
  stallHandshakes("127.0.0.2", kPerSource);
  TcpClient over(TcpClient::From{"127.0.0.2"}, port, 2);
  ASSERT_TRUE(over.send(helloFor("relay.test")));
  EXPECT_TRUE(closedSilently(over));
  EXPECT_TRUE(reaches("127.0.0.3"));
}

TEST_F(HandoverTest, AfterTheEngineClosesItsConnectionsAreClosedUnanswered) {
  startEntry(true);
  ASSERT_TRUE(reaches());
  engine->close();
  TcpClient late(port, 2);
  ASSERT_TRUE(late.send(helloFor("relay.test")));
  EXPECT_TRUE(closedSilently(late));
}

}  // namespace
}  // namespace tavrin
