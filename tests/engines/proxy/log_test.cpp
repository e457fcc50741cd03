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

}  // namespace
}  // namespace tavrin::proxy
