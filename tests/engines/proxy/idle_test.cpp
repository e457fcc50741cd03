// Relayed connections that stop moving bytes: the chain SOCKS in -> connector -> VLESS over TLS ->
// relay -> direct out, to a far end the test plays itself. One engine at a time has a short idle
// limit, the other keeps its own (minutes), so an end seen in time is that engine's doing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engines/proxy/documents.hpp"
#include "engines/proxy/harness.hpp"
#include "support/test_certs.hpp"

namespace tavrin::proxy {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TcpClient;

constexpr auto kLimit = 400ms;
constexpr auto kTrickle = 100ms;    // a byte this often keeps a connection
constexpr int kTrickleBytes = 16;   // about four limits of trickling
constexpr auto kLateEnd = 3s;       // an end after the limit, allowing for a loaded machine

// The socket of this process whose peer is 127.0.0.1:`port`, or -1.
int socketWithPeerPort(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

int localPort(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
  return ntohs(local.sin_port);
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

class ProxyIdleTest : public ::testing::Test {
 protected:
  enum class Limited { relay, connector };

  // Both engines, the short limit on one of them; then one connection through them to the far end.
  void open(Limited limited) {
    std::string rules = R"({"auth_user":["alice"],"ip_cidr":["127.0.0.1/32"],"action":"route","outbound":"direct","port":[)" +
                        std::to_string(far.port()) + "]}";
    auto limitIf = [&](Limited engine) { return limited == engine ? std::optional(kLimit) : std::nullopt; };
    relay = test::startEngine(test::relayDocument(test::testCerts().serverCert, test::testCerts().serverKey, 0, rules),
                              limitIf(Limited::relay));
    ASSERT_TRUE(relay);
    relayPort = *relay->boundPort("proxy");
    connector = test::startEngine(test::connectorDocument(0, relayPort, test::kAliceId, test::testCerts().caPem),
                                  limitIf(Limited::connector));
    ASSERT_TRUE(connector);
    client = std::make_unique<TcpClient>(*connector->boundPort("socks"));
    ASSERT_EQ(client->socksConnect("127.0.0.1", far.port()), 0);
    farEnd = far.accept();
    ASSERT_TRUE(farEnd);
    // Bytes both ways: every leg is up.
    ASSERT_TRUE(client->send("up"));
    ASSERT_EQ(farEnd->read(2), "up");
    lastByte = Clock::now();
    ASSERT_TRUE(farEnd->send("down"));
    ASSERT_EQ(client->read(4), "down");
  }

  // One byte at a time from `from` to `to`, more often than the limit, for about four limits.
  void trickle(TcpClient& from, TcpClient& to) {
    for (int i = 0; i < kTrickleBytes; ++i) {
      lastByte = Clock::now();
      ASSERT_TRUE(from.send("t")) << "byte " << i;
      ASSERT_EQ(to.read(1), "t") << "byte " << i << ": the connection was cut";
      std::this_thread::sleep_for(kTrickle);
    }
  }

  // `end` sees its connection end once the limit has passed since the last byte, and soon after.
  void expectCut(TcpClient& end, const char* which) {
    bool ended = false;
    EXPECT_EQ(end.readToEnd(&ended), "") << which;
    auto after = Clock::now() - lastByte;
    EXPECT_TRUE(ended) << which << ": still open";
    EXPECT_GE(after, kLimit) << which << ": cut before the limit";
    EXPECT_LT(after, kLimit + kLateEnd) << which;
  }

  tavrin::test::TcpListener far;
  std::unique_ptr<Engine> relay, connector;
  int relayPort = 0;
  std::unique_ptr<TcpClient> client, farEnd;
  Clock::time_point lastByte;  // just before the last byte was sent, either way
};

TEST_F(ProxyIdleTest, SilentPairsAreClosedAndTricklingOnesStay) {
  enum class Trickle { none, fromClient, fromFar };
  struct Case {
    Limited limited;
    Trickle trickle;
    const char* what;
  };
  const std::vector<Case> cases = {
      {Limited::relay, Trickle::none, "relay, silent from the start"},
      {Limited::relay, Trickle::fromClient, "relay, bytes towards the far end only"},
      {Limited::connector, Trickle::none, "connector, silent from the start"},
      {Limited::connector, Trickle::fromFar, "connector, bytes towards the client only"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    open(k.limited);
    if (HasFatalFailure()) return;
    if (k.trickle == Trickle::fromClient) trickle(*client, *farEnd);
    if (k.trickle == Trickle::fromFar) trickle(*farEnd, *client);
    if (HasFatalFailure()) return;
    expectCut(*client, "client");
    expectCut(*farEnd, "far end");
    connector.reset();
    relay.reset();
  }
}

// After a half-close the direction that is left keeps the connection as long as it moves bytes,
// and no longer than the limit once it stops.
TEST_F(ProxyIdleTest, HalfClosedPairsKeepTheLimitOnWhatIsLeft) {
  struct Case {
    bool clientHalfCloses;  // else the far end does
    bool trickles;          // the direction that is left, before it goes silent
  };
  for (const Case& k : std::vector<Case>{{true, false}, {true, true}, {false, false}, {false, true}}) {
    SCOPED_TRACE(std::string(k.clientHalfCloses ? "client" : "far end") + " half-closes" +
                 (k.trickles ? ", the other trickles" : ", the other is silent"));
    open(Limited::relay);
    if (HasFatalFailure()) return;
    TcpClient& closing = k.clientHalfCloses ? *client : *farEnd;
    TcpClient& other = k.clientHalfCloses ? *farEnd : *client;
    closing.shutdownSend();
    bool ended = false;
    EXPECT_EQ(other.readToEnd(&ended), "");
    ASSERT_TRUE(ended) << "the half-close did not pass";
    if (k.trickles) trickle(other, closing);
    if (HasFatalFailure()) return;
    // The end that half-closed still reads: it sees the cut.
    expectCut(closing, "the end that half-closed");
    connector.reset();
    relay.reset();
  }
}

// Every leg, accepted or dialled, on either engine, probes its peer long before the idle limit.
TEST_F(ProxyIdleTest, EveryLegKeepsAlive) {
  open(Limited::relay);
  ASSERT_FALSE(HasFatalFailure());
  int connectorOut = socketWithPeerPort(relayPort);
  struct Leg {
    const char* name;
    int fd;
  };
  const std::vector<Leg> legs = {
      {"connector, accepted from the client", socketWithPeerPort(localPort(client->fd()))},
      {"connector, dialled to the relay", connectorOut},
      {"relay, accepted from the connector", socketWithPeerPort(localPort(connectorOut))},
      {"relay, dialled to the far end", socketWithPeerPort(far.port())},
  };
  for (const Leg& leg : legs) {
    ASSERT_GE(leg.fd, 0) << leg.name << ": no such socket";
    EXPECT_EQ(intOption(leg.fd, SOL_SOCKET, SO_KEEPALIVE), 1) << leg.name;
    int idle = intOption(leg.fd, IPPROTO_TCP, TCP_KEEPIDLE);
    EXPECT_GT(idle, 0) << leg.name;
    EXPECT_LT(idle, 300) << leg.name << ": first probe after the default idle limit";
  }
}

}  // namespace
}  // namespace tavrin::proxy
