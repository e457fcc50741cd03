// Engine log lines at debug level, captured from the process log: every kind of connection the
// engines see leaves its line, and no line carries a user id in any spelling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "engines/proxy/documents.hpp"
#include "engines/proxy/harness.hpp"
#include "support/test_certs.hpp"

namespace tavrin::proxy {
namespace {

using test::TcpClient;
using test::TlsClient;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string withoutDashes(std::string id) {
  std::erase(id, '-');
  return id;
}

TEST(ProxyEngineLog, LinesAtDebugLevelNeverHoldAUserId) {
  const std::string unknownId = "11111111-2222-4333-8444-555555555555";
  test::EchoServer echo, closed;
  std::string rule = R"({"auth_user":["alice"],"ip_cidr":["127.0.0.1/32"],"action":"route","outbound":"direct","port":[)" +
                     std::to_string(echo.port()) + "]}";
  std::string relayDocument = test::edit(test::relayDocument(test::testCerts().serverCert, test::testCerts().serverKey, 0, rule),
                                         R"("level":"")", R"("level":"debug")");
  ASSERT_FALSE(relayDocument.empty());

  testing::internal::CaptureStderr();
  {
    auto relay = test::startEngine(relayDocument);
    ASSERT_TRUE(relay);
    int relayPort = *relay->boundPort("proxy");
    for (const char* id : {test::kAliceId, test::kBobId}) {
      std::string document = test::edit(test::connectorDocument(0, relayPort, id, test::testCerts().caPem), R"("level":"warn")",
                                        R"("level":"debug")");
      auto home = test::startEngine(document);
      ASSERT_TRUE(home);
      TcpClient c(*home->boundPort("socks"));
      ASSERT_EQ(c.socksConnect("127.0.0.1", echo.port()), 0);
      c.send("ping");
      c.shutdownSend();
      c.readToEnd();  // alice gets her echo, bob is turned away by the rules
    }
    TlsClient stranger(relayPort, test::testCerts().caPem, "relay.test");
    ASSERT_TRUE(stranger.handshaken());
    stranger.send(test::vlessHeader(unknownId, "127.0.0.1", echo.port()));
    stranger.readToEnd();
    TlsClient refused(relayPort, test::testCerts().caPem, "relay.test");
    ASSERT_TRUE(refused.handshaken());
    // Allowed by no rule: the relay logs the rejection with the user's name.
    refused.send(test::vlessHeader(test::kAliceId, "127.0.0.1", closed.port()));
    refused.readToEnd();
  }
  std::string log = lower(testing::internal::GetCapturedStderr());

  // The lines are there, so their absence of ids means something.
  EXPECT_NE(log.find("user \"alice\" to 127.0.0.1:" + std::to_string(echo.port()) + " connected"), std::string::npos) << log;
  EXPECT_NE(log.find("user \"bob\" to 127.0.0.1:" + std::to_string(echo.port()) + " rejected"), std::string::npos) << log;
  EXPECT_NE(log.find("socks: 127.0.0.1:" + std::to_string(echo.port()) + " connected"), std::string::npos) << log;
  for (const std::string id : {test::kAliceId, test::kBobId, unknownId.c_str()}) {
    EXPECT_EQ(log.find(lower(id)), std::string::npos) << id;
    EXPECT_EQ(log.find(lower(withoutDashes(id))), std::string::npos) << id;
  }
}

// A user id no user has is said once a minute per client address, at the default level, without
// the id; the client is dropped without a reply each time.
TEST(ProxyEngineLog, AnUnknownUserIdIsSaidOnceAMinutePerAddress) {
  const std::string unknownId = "11111111-2222-4333-8444-555555555555";
  std::string document = test::edit(test::relayDocument(test::testCerts().serverCert, test::testCerts().serverKey, 0, ""),
                                    R"("tls":{"enabled":true)", R"("tls":{"enabled":false)");
  document = test::edit(document, R"("level":"")", R"("level":"warn")");
  ASSERT_FALSE(document.empty());
  testing::internal::CaptureStderr();
  {
    auto relay = test::startEngine(document);
    ASSERT_TRUE(relay);
    const int port = *relay->boundPort("proxy");
    for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.2", "127.0.0.1"}) {
      TcpClient client(TcpClient::From{from}, port, 10);
      ASSERT_TRUE(client.send(test::vlessHeader(unknownId, "127.0.0.1", 9)));
      bool ended = false;
      EXPECT_EQ(client.readToEnd(&ended), "") << from;
      EXPECT_TRUE(ended) << from;
    }
    relay->close();
  }
  const std::string log = testing::internal::GetCapturedStderr();
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
    EXPECT_EQ(count(std::string("a client at ") + from + " offered a user id that no user has; dropped"), 1u) << log;
  }
  EXPECT_EQ(lower(log).find(withoutDashes(unknownId).substr(0, 8)), std::string::npos) << log;
}

}  // namespace
}  // namespace tavrin::proxy
