// Each user within its bounds, end to end on loopback over plain VLESS (one thread may write
// while another reads): off, expired and over-quota users refused at their request and said once
// a minute, a transfer cut where it crosses the quota, the period's bytes set from outside and
// kept through a change in place, and the rate of limited users held while others run free.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "engines/proxy/documents.hpp"
#include "engines/proxy/harness.hpp"
#include "support/test_certs.hpp"

namespace tavrin::proxy {
namespace {

using test::TcpClient;
using Clock = std::chrono::steady_clock;

constexpr const char* kCarolId = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";

// The relay's document without TLS, every user routed to loopback, with `aliceBounds` (e.g.
// `,"enabled":false`) and `bobBounds` added to those users and carol, unbounded, beside them.
std::string boundedRelay(const std::string& aliceBounds, const std::string& bobBounds = "") {
  const std::string rule = R"({"ip_cidr":["127.0.0.1/32"],"action":"route","outbound":"direct"})";
  std::string document = test::relayDocument(test::testCerts().serverCert, test::testCerts().serverKey, 0, rule);
  document = test::edit(document, R"("tls":{"enabled":true)", R"("tls":{"enabled":false)");
  document = test::edit(document, R"("level":"")", R"("level":"warn")");
  document = test::edit(document, std::string(R"("uuid":")") + test::kAliceId + "\"",
                        std::string(R"("uuid":")") + test::kAliceId + "\"" + aliceBounds);
  return test::edit(document, std::string(R"("uuid":")") + test::kBobId + "\"}",
                    std::string(R"("uuid":")") + test::kBobId + "\"" + bobBounds + R"(},{"name":"carol","uuid":")" +
                        kCarolId + "\"}");
}

std::int64_t atTwoThousand() { return 2000; }

std::unique_ptr<Engine> startBounded(const std::string& document) {
  EXPECT_FALSE(document.empty());
  return test::startEngine(document, [](Options& o) { o.unixClock = atTwoThousand; });
}

// A plain VLESS connection through the relay to `port`; opened when the first echo came back.
std::unique_ptr<TcpClient> openThrough(int relayPort, const std::string& id, int port) {
  auto c = std::make_unique<TcpClient>(relayPort, 10);
  if (!c->send(test::vlessHeader(id, "127.0.0.1", port) + "ping") || c->read(6) != std::string("\0\0ping", 6)) return nullptr;
  return c;
}

UserTraffic rowOf(const Engine& engine, const std::string& name) {
  for (const UserTraffic& row : engine.traffic()) {
    if (row.name == name) return row;
  }
  ADD_FAILURE() << "no row " << name;
  return {};
}

// The counts follow the bytes a moment later: waits (boundedly) until `row`'s period shows `bytes`.
bool periodReaches(const Engine& engine, const std::string& name, std::uint64_t bytes) {
  for (int i = 0; i < 200; ++i) {
    if (rowOf(engine, name).periodBytes >= bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ProxyUserBounds, AUserOutsideItsBoundsIsRefusedAtItsRequestAndSaidOnce) {
  struct Case {
    std::string name;
    std::string bounds;  // alice's, at Unix second 2000
    std::string line;    // what the log says of her refusal; empty: she passes
  };
  const std::vector<Case> cases{
      {"off", R"(,"enabled":false)", "user \"alice\" is off; refused"},
      {"expired", R"(,"expires":2000)", "user \"alice\" has expired; refused"},
      {"long expired", R"(,"expires":0)", "user \"alice\" has expired; refused"},
      {"expiring later", R"(,"expires":2001)", ""},
      {"a quota of nothing", R"(,"quota":0)", "user \"alice\" has used its quota; refused"},
      {"on, with room and a rate", R"(,"enabled":true,"quota":1000000,"rate":1000000)", ""},
  };
  test::EchoServer echo;
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    auto relay = startBounded(boundedRelay(c.bounds));
    ASSERT_TRUE(relay) << c.name;
    const int port = *relay->boundPort("proxy");
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(openThrough(port, test::kAliceId, echo.port()) != nullptr, c.line.empty()) << c.name;
      EXPECT_NE(openThrough(port, test::kBobId, echo.port()), nullptr) << c.name;
    }
    const UserTraffic alice = rowOf(*relay, "alice");
    EXPECT_EQ(alice.refused, c.line.empty() ? 0u : 2u) << c.name;
    EXPECT_EQ(rowOf(*relay, "bob").refused, 0u) << c.name;
    relay->close();
    const std::string log = testing::internal::GetCapturedStderr();
    if (!c.line.empty()) {
      EXPECT_EQ(occurrences(log, c.line), 1u) << c.name << "\n" << log;
    }
    EXPECT_EQ(occurrences(log, "refused (said once a minute)"), c.line.empty() ? 0u : 1u) << c.name << "\n" << log;
  }
}

TEST(ProxyUserBounds, ATransferIsCutWhereItCrossesTheQuota) {
  constexpr std::uint64_t quota = 256 * 1024;
  constexpr std::size_t buffer = 64 * 1024;  // the engine's relay buffer: the most it may pass the quota by
  test::EchoServer echo;
  testing::internal::CaptureStderr();
  auto relay = startBounded(boundedRelay(R"(,"quota":)" + std::to_string(quota)));
  ASSERT_TRUE(relay);
  const int port = *relay->boundPort("proxy");
  auto c = openThrough(port, test::kAliceId, echo.port());
  ASSERT_TRUE(c);
  const std::string bulk(4 << 20, 'q');
  std::thread writer([&] { c->send(bulk); });  // fails once the relay cuts the connection
  bool ended = false;
  const std::string back = c->readToEnd(&ended);
  ::shutdown(c->fd(), SHUT_RDWR);
  writer.join();
  EXPECT_TRUE(ended);
  EXPECT_LT(back.size(), quota);  // the echo is half of what the quota counts
  const std::uint64_t used = rowOf(*relay, "alice").periodBytes;
  EXPECT_GE(used, quota);
  EXPECT_LE(used, quota + buffer);

  // Every later request is refused, and the reason said once.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(openThrough(port, test::kAliceId, echo.port()), nullptr) << i;
  EXPECT_EQ(rowOf(*relay, "alice").refused, 3u);
  EXPECT_NE(openThrough(port, kCarolId, echo.port()), nullptr);
  relay->close();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(log, "user \"alice\" has used its quota; refused"), 1u) << log;
}

// The period's bytes come from outside at start (a durable record) and go back to 0 when a new
// period begins; a change of the user's bounds keeps them, and a change that leaves the user
// over its quota cuts its open connection.
TEST(ProxyUserBounds, ThePeriodsBytesAreSetFromOutsideAndKeptThroughAChange) {
  test::EchoServer echo;
  const auto withQuota = [](std::uint64_t quota, const std::string& more = "") {
    return boundedRelay(R"(,"quota":)" + std::to_string(quota) + more);
  };
  auto relay = startBounded(withQuota(1000000));
  ASSERT_TRUE(relay);
  const int port = *relay->boundPort("proxy");
  EXPECT_FALSE(relay->setPeriodBytes("nobody", 1));

  ASSERT_TRUE(relay->setPeriodBytes("alice", 999990));
  EXPECT_EQ(rowOf(*relay, "alice").periodBytes, 999990u);
  auto held = openThrough(port, test::kAliceId, echo.port());  // 4 bytes each way: 999998
  ASSERT_TRUE(held);
  ASSERT_TRUE(periodReaches(*relay, "alice", 999998));
  EXPECT_EQ(rowOf(*relay, "alice").periodBytes, 999998u);

  struct Step {
    std::string name;
    std::string document;
    std::uint64_t cut;
    bool heldRuns;
  };
  const std::vector<Step> steps{
      {"a larger quota and a rate", withQuota(2000000, R"(,"rate":5000000)"), 0, true},
      {"an expiry to come", withQuota(2000000, R"(,"expires":9000)"), 0, true},
      {"a quota below what was used", withQuota(500000), 1, false},
  };
  std::uint64_t moved = 999998;
  for (const Step& s : steps) {
    std::optional<Options> next = test::testOptions(s.document);
    ASSERT_TRUE(next) << s.name;
    next->unixClock = atTwoThousand;
    auto change = relay->prepareChange(*next);
    ASSERT_TRUE(change) << s.name;
    EXPECT_EQ((*change)(), s.cut) << s.name;
    EXPECT_EQ(rowOf(*relay, "alice").periodBytes, moved) << s.name;
    const bool runs = held->send("pong") && held->read(4) == "pong";
    EXPECT_EQ(runs, s.heldRuns) << s.name;
    if (runs) {
      moved += 8;
      EXPECT_TRUE(periodReaches(*relay, "alice", moved)) << s.name;
    }
  }
  EXPECT_EQ(openThrough(port, test::kAliceId, echo.port()), nullptr);

  ASSERT_TRUE(relay->setPeriodBytes("alice", 0));  // a new period
  EXPECT_NE(openThrough(port, test::kAliceId, echo.port()), nullptr);
}

// Echoes as fast as the relay lets it for `window`, from a writer thread; the bytes that came back.
struct Flow {
  Flow(int relayPort, const std::string& id, int port) : client(openThrough(relayPort, id, port)) {
    if (!client) return;
    writer = std::thread([this] {
      const std::string chunk(16 * 1024, 'r');
      while (!stop.load() && client->send(chunk)) {
      }
    });
  }
  ~Flow() {
    stop.store(true);
    if (client) ::shutdown(client->fd(), SHUT_RDWR);
    if (writer.joinable()) writer.join();
  }
  std::uint64_t readFor(Clock::time_point until) {
    std::uint64_t got = 0;
    while (client && Clock::now() < until) {
      const std::string piece = client->read(4096);
      if (piece.empty()) break;
      got += piece.size();
    }
    return got;
  }
  std::unique_ptr<TcpClient> client;
  std::atomic<bool> stop{false};
  std::thread writer;
};

// Two limited users at once, alice over two connections that share her rate evenly, while carol,
// unlimited, moves far more than either limit allows. Over `seconds`, what came back is at most
// the rate's share plus 10%, the burst and the buffers on the way, and at least half of it (the
// lower bound only catches a bucket that starves: 2 loaded cores may run the echo slowly).
TEST(ProxyUserBounds, ALimitedUsersRateIsHeldAcrossItsConnections) {
  constexpr std::uint64_t aliceRate = 300000, bobRate = 150000;
  constexpr double seconds = 3;
  constexpr std::uint64_t onTheWay = 3 * 64 * 1024;  // a read, its write and the client's chunk
  test::EchoServer echo;
  auto relay = startBounded(boundedRelay(R"(,"rate":)" + std::to_string(aliceRate), R"(,"rate":)" + std::to_string(bobRate)));
  ASSERT_TRUE(relay);
  const int port = *relay->boundPort("proxy");
  Flow alice1(port, test::kAliceId, echo.port()), alice2(port, test::kAliceId, echo.port()), bob(port, test::kBobId, echo.port()),
      carol(port, kCarolId, echo.port());
  ASSERT_TRUE(alice1.client && alice2.client && bob.client && carol.client);
  const auto until = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  std::uint64_t got[4] = {};
  std::vector<std::thread> readers;
  Flow* flows[4] = {&alice1, &alice2, &bob, &carol};
  for (int i = 0; i < 4; ++i) readers.emplace_back([&, i] { got[i] = flows[i]->readFor(until); });
  for (auto& r : readers) r.join();

  const auto most = [&](std::uint64_t rate) {
    return static_cast<std::uint64_t>(rate * seconds * 1.1 + rate * 0.1) + onTheWay;
  };
  const std::uint64_t aliceGot = got[0] + got[1];
  EXPECT_LE(aliceGot, most(aliceRate));
  EXPECT_GE(aliceGot, aliceRate * seconds * 0.5);
  // Fair between her connections: neither gets less than a quarter of her rate.
  EXPECT_GE(std::min(got[0], got[1]), aliceRate * seconds * 0.25) << got[0] << " and " << got[1];
  EXPECT_LE(got[2], most(bobRate));
  EXPECT_GE(got[2], bobRate * seconds * 0.5);
  EXPECT_GT(got[3], 2 * most(aliceRate)) << "carol, unlimited";
}

}  // namespace
}  // namespace tavrin::proxy
