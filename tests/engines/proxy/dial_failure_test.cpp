// What the engine records when its VLESS outbound cannot reach the server, on real sockets: the
// SOCKS entry in front can only answer a reply code, so the engine keeps the server's address and
// the step that failed for whoever runs it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engines/proxy/documents.hpp"
#include "engines/proxy/harness.hpp"

namespace tavrin::proxy {
namespace {

using Step = DialFailure::Step;

// Accepts connections, sends each `greeting` (another protocol's, or nothing) and holds them.
class NotTls {
 public:
  explicit NotTls(std::string greeting) : greeting_(std::move(greeting)), thread_([this] {
      while (!done_) {
        if (auto peer = listener_.accept(100)) {
          if (!greeting_.empty()) peer->send(greeting_);
          held_.push_back(std::move(peer));
        }
      }
    }) {}
  ~NotTls() {
    done_ = true;
    thread_.join();
  }
  int port() const { return listener_.port(); }

 private:
  tavrin::test::TcpListener listener_;
  const std::string greeting_;
  std::vector<std::unique_ptr<tavrin::test::TcpClient>> held_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class DialFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string rules = R"({"auth_user":["alice"],"ip_cidr":["127.0.0.1/32"],"action":"route","outbound":"direct","port":[)" +
                              std::to_string(allowed.port()) + "]}";
    relay = test::startEngine(test::relayDocument(test::testCerts().serverCert, test::testCerts().serverKey, 0, rules));
    ASSERT_TRUE(relay);
    relayPort = *relay->boundPort("proxy");
  }

  test::EchoServer allowed, forbidden;
  NotTls sshServer{"SSH-2.0-OpenSSH_9.2\r\n"};
  NotTls silent{""};
  std::unique_ptr<Engine> relay;
  int relayPort = 0;
};

TEST_F(DialFailureTest, TheLastFailedDialNamesTheServerAndTheStep) {
  struct Case {
    std::string name;
    int serverPort;
    std::string uuid;
    std::string caPem;
    int destination;
    bool socksRefuses;       // the failure comes before the SOCKS reply, else after it
    Step step;
    std::string inDetail;    // a part of the detail; empty: the detail is empty
  };
  const int closedPort = tavrin::test::freePort();
  const std::vector<Case> cases{
      {"a closed port", closedPort, test::kAliceId, test::testCerts().caPem, allowed.port(), true, Step::refused, ""},
      {"a port that talks no TLS", sshServer.port(), test::kAliceId, test::testCerts().caPem, allowed.port(), true, Step::tls,
       "wrong version number"},
      {"a port that takes the connection and says nothing", silent.port(), test::kAliceId, test::testCerts().caPem,
       allowed.port(), true, Step::timeout, ""},
      {"a certificate no trusted CA signed", relayPort, test::kAliceId, test::testCerts().otherPem, allowed.port(), true,
       Step::tls, "certificate verify failed"},
      {"a destination the server's rules refuse", relayPort, test::kAliceId, test::testCerts().caPem, forbidden.port(),
       false, Step::closed, ""},
      {"a user id the server does not know", relayPort, test::kBobId, test::testCerts().caPem, allowed.port(), false,
       Step::closed, ""},
  };
  for (const Case& c : cases) {
    auto home = test::startEngine(test::connectorDocument(0, c.serverPort, c.uuid, c.caPem));
    ASSERT_TRUE(home) << c.name;
    EXPECT_FALSE(home->lastDialFailure()) << c.name << ": nothing was dialled yet";
    {
      test::TcpClient user(*home->boundPort("socks"));
      const int reply = user.socksConnect("127.0.0.1", c.destination);
      if (c.socksRefuses) {
        EXPECT_GT(reply, 0) << c.name;
      } else {
        // The SOCKS entry has replied before the server answers; the server's end follows.
        ASSERT_EQ(reply, 0) << c.name;
        ASSERT_TRUE(user.send("ping")) << c.name;
        bool ended = false;
        EXPECT_EQ(user.readToEnd(&ended), "") << c.name;
        EXPECT_TRUE(ended) << c.name;
      }
    }
    const std::optional<DialFailure> failure = home->lastDialFailure();
    ASSERT_TRUE(failure) << c.name;
    EXPECT_EQ(failure->step, c.step) << c.name;
    EXPECT_EQ(failure->server, "127.0.0.1:" + std::to_string(c.serverPort)) << c.name;
    if (c.inDetail.empty()) {
      EXPECT_EQ(failure->detail, "") << c.name;
    } else {
      EXPECT_NE(failure->detail.find(c.inDetail), std::string::npos) << c.name << ": " << failure->detail;
    }
  }
}

// A dial that gets the server's answer clears what an earlier one recorded.
TEST_F(DialFailureTest, AnAnsweredDialClearsTheFailure) {
  auto home = test::startEngine(test::connectorDocument(0, relayPort, test::kAliceId, test::testCerts().caPem));
  ASSERT_TRUE(home);
  const int socks = *home->boundPort("socks");
  {
    test::TcpClient refused(socks);
    ASSERT_EQ(refused.socksConnect("127.0.0.1", forbidden.port()), 0);
    ASSERT_TRUE(refused.send("ping"));
    EXPECT_EQ(refused.readToEnd(), "");
  }
  ASSERT_TRUE(home->lastDialFailure());
  test::TcpClient answered(socks);
  ASSERT_EQ(answered.socksConnect("127.0.0.1", allowed.port()), 0);
  ASSERT_TRUE(answered.send("ping"));
  ASSERT_EQ(answered.read(4), "ping");
  EXPECT_FALSE(home->lastDialFailure());
}

}  // namespace
}  // namespace tavrin::proxy
