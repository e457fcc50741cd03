// How the forwarding engine comes back from what goes wrong on the way: work connections the
// network lost, a remote port another program held, and a log level applied again. The engine log
// goes to standard error, which these tests capture to see what was said and how often.
#include <future>

#include "engines/forward/engine_fixture.hpp"

namespace tavrin::forward::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Standard error from construction until text() (or the end of the scope, if a test stopped
// early), so that a failed assertion leaves no capture open for the next test.
class CapturedLog {
 public:
  CapturedLog() { testing::internal::CaptureStderr(); }
  ~CapturedLog() {
    if (!taken_) testing::internal::GetCapturedStderr();
  }
  std::string text() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(ForwardEngine, LostWorkConnectionsAreAskedForAgain) {
  streams_ = false;  // each user takes a work connection of its own (streams: see the carrier tests)
  int remote = freePort();
  Server server = startServer({});
  Client client = startClient(clientFor(server, remote));
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;
  ASSERT_EQ(roundTrip(remote, "pooled"), "pooled");

  CapturedLog captured;
  // While the network loses every new connection, users come, and the work connections asked
  // for them never arrive.
  socks_.dropNew(true);
  std::vector<std::future<std::string>> lost;
  for (int i = 0; i < 3; ++i)
    lost.push_back(std::async(std::launch::async, [remote] { return roundTrip(remote, "lost"); }));
  for (auto& user : lost) user.get();
  socks_.dropNew(false);

  // Users get through again within seconds, without a new login.
  const int connectsBefore = socks_.connects();
  EXPECT_TRUE(waitUntil([&] { return roundTrip(remote, "back") == "back"; }, 30s));
  EXPECT_TRUE(client.status().loggedIn);
  EXPECT_GT(socks_.connects(), connectsBefore);
  const std::string log = captured.text();
  EXPECT_EQ(occurrences(log, "did not come within"), 1u) << log;
}

TEST_F(ForwardEngine, ARemotePortBusyAtRegistrationIsTakenOnceFree) {
  int remote = freePort();
  asio::io_context io;
  auto squatter = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), remote));
  Server server = startServer({});
  CapturedLog captured;
  Client client = startClient(clientFor(server, remote));
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "refused"; })) << client.status().lastError;
  EXPECT_NE(client.status().proxies[0].reason.find("cannot be opened"), std::string::npos)
      << client.status().proxies[0].reason;
  // Long enough for the first tries after 1 s and 2 s, which are refused too.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(proxyState(client), "refused");

  squatter.reset();
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; }, 15s));
  EXPECT_EQ(roundTrip(remote, "taken"), "taken");
  const std::string log = captured.text();
  EXPECT_EQ(occurrences(log, "proxy home.echo refused by the server"), 1u) << log;
  EXPECT_EQ(occurrences(log, "proxy home.echo runs on remote port"), 1u) << log;
  EXPECT_GE(occurrences(log, "proxy home.echo of home from"), 3u) << log;  // the server's refusals and success
}

TEST_F(ForwardEngine, AnEngineMadeAgainLogsAtItsNewLevel) {
  struct Case {
    const char* level;
    bool infoShown;
  };
  const Case cases[] = {{"error", false}, {"info", true}, {"warn", false}, {"debug", true}};
  for (const Case& k : cases) {
    ServerOptions o;
    o.logLevel = k.level;
    CapturedLog captured;
    Server server = startServer(o);
    const std::string listening = "forward server: listening on 127.0.0.1:" + std::to_string(server.boundPort());
    server.close();
    const std::string log = captured.text();
    EXPECT_EQ(log.find(listening) != std::string::npos, k.infoShown) << k.level << ": " << log;
  }
}

}  // namespace
}  // namespace tavrin::forward::test
