// Wire compatibility with an outside VLESS implementation: Debian's v2ray as the client of our
// VLESS inbound and as the server of our VLESS outbound, over TLS on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "engines/proxy/documents.hpp"
#include "engines/proxy/harness.hpp"
#include "support/test_certs.hpp"
#include "support/v2ray.hpp"

namespace tavrin::proxy {
namespace {

using test::TcpClient;

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 167 + i / 11) & 0xff);
  return s;
}

// Through the SOCKS entry at `socksPort` to `host`:`port` (an echo service): a short exchange, then
// a transfer larger than any buffer on the way, written and read at once.
void expectEchoThrough(int socksPort, const std::string& host, int port) {
  TcpClient c(socksPort, 10);
  ASSERT_EQ(c.socksConnect(host, port), 0) << host;
  ASSERT_TRUE(c.send("hello"));
  ASSERT_EQ(c.read(5), "hello") << host;
  const std::string bulk = pattern(2 << 20);
  std::thread writer([&] { EXPECT_TRUE(c.send(bulk)); });
  std::string back = c.read(bulk.size());
  writer.join();
  EXPECT_TRUE(back == bulk) << host << ": got " << back.size() << " of " << bulk.size() << " bytes";
}

class V2RayPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tavrin::test::v2rayBinary().empty()) GTEST_SKIP() << "v2ray is not installed";
  }

  test::EchoServer echo;
};

TEST_F(V2RayPeerTest, V2RayClientReachesAServiceThroughOurInbound) {
  std::string rule = R"({"auth_user":["alice"],"ip_cidr":["127.0.0.1/32"],"action":"route","outbound":"direct","port":[)" +
                     std::to_string(echo.port()) + "]}";
  auto relay = test::startEngine(test::relayDocument(test::testCerts().serverCert, test::testCerts().serverKey, 0, rule));
  ASSERT_TRUE(relay);
  int socksPort = tavrin::test::freePort();
  auto client = tavrin::test::startV2RayClient(
      socksPort, {"127.0.0.1", *relay->boundPort("proxy"), test::kAliceId, "relay.test", test::testCerts().caFile});
  ASSERT_TRUE(client->ready()) << client->output();
  expectEchoThrough(socksPort, "127.0.0.1", echo.port());
  EXPECT_EQ(echo.accepted(), 1);

  // Our rules hold for its requests too: a port alice may not reach sees no connection.
  tavrin::test::EchoServer other;
  TcpClient c(socksPort, 10);
  if (c.socksConnect("127.0.0.1", other.port()) == 0 && c.send("ping")) {
    bool ended = false;
    EXPECT_EQ(c.readToEnd(&ended), "");
  }
  EXPECT_EQ(other.accepted(), 0);
}

TEST_F(V2RayPeerTest, OurOutboundReachesAServiceThroughAV2RayServer) {
  int serverPort = tavrin::test::freePort();
  auto server = tavrin::test::startV2RayServer(serverPort, test::kBobId, test::testCerts().serverCert, test::testCerts().serverKey);
  ASSERT_TRUE(server->ready()) << server->output();
  auto home = test::startEngine(test::connectorDocument(0, serverPort, test::kBobId, test::testCerts().caPem));
  ASSERT_TRUE(home);
  int socksPort = *home->boundPort("socks");
  // An address and a name: both forms of the request header as the other side reads them.
  for (const std::string host : {"127.0.0.1", "localhost"}) expectEchoThrough(socksPort, host, echo.port());
  EXPECT_EQ(echo.accepted(), 2);
}

}  // namespace
}  // namespace tavrin::proxy
