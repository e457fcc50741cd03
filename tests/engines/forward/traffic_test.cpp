// The counts per proxy of both sides under real traffic, over streams and over a work connection
// per user: the bytes counted are the bytes the user moved, each way, and a connection counts open
// while it relays. And what the server says of its clients.
#include <sys/socket.h>

#include <future>

#include "engines/forward/engine_fixture.hpp"

namespace tavrin::forward::test {
namespace {

using namespace std::chrono_literals;

TEST_P(ForwardEngineBothWays, ProxyTrafficCountsTheBytesUsersMove) {
  int remote = freePort();
  Server server = startServer(allowing(remote), {.threads = 2});
  Client client = startClient(clientFor(server, remote), {.threads = 2});
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;
  const std::vector<ServiceTraffic> start = client.traffic();
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].name, "home.echo");
  EXPECT_EQ(start[0].remotePort, remote);
  EXPECT_EQ(start[0].up + start[0].down + start[0].opened + start[0].open, 0u);
  // The server's row, under the name the client registered, from its registration on.
  ASSERT_TRUE(waitUntil([&] { return server.traffic().size() == 1; }));
  EXPECT_EQ(server.traffic()[0].name, "home.echo");
  EXPECT_EQ(server.traffic()[0].remotePort, remote);

  struct Case {
    std::string name;
    std::vector<std::size_t> users;  // one payload each, sent at once, echoed after the user's half-close
  };
  const std::vector<Case> cases{
      {"one byte", {1}},
      {"only a half-close", {0}},
      {"larger than a frame", {3u << 20}},
      {"users at once on both reactors", {200000, 70001, 5, 131072, 99999, 1}},
  };
  for (const Case& c : cases) {
    const ServiceTraffic before = client.traffic()[0];
    const ServiceTraffic serverBefore = server.traffic()[0];
    std::vector<std::future<bool>> users;
    std::uint64_t bytes = 0;
    for (std::size_t size : c.users) {
      bytes += size;
      users.push_back(std::async(std::launch::async, [remote, size] {
        const std::string payload = bulk(size);
        return roundTrip(remote, payload) == payload;
      }));
    }
    for (auto& user : users) ASSERT_TRUE(user.get()) << c.name;
    // The user has its answer before the relay has noted its end: wait for that.
    ASSERT_TRUE(waitUntil([&] { return client.traffic()[0].open == 0 && server.traffic()[0].open == 0; }, 10s)) << c.name;
    const ServiceTraffic after = client.traffic()[0];
    EXPECT_EQ(after.up - before.up, bytes) << c.name;
    EXPECT_EQ(after.down - before.down, bytes) << c.name;
    EXPECT_EQ(after.opened - before.opened, c.users.size()) << c.name;
    const ServiceTraffic serverAfter = server.traffic()[0];
    EXPECT_EQ(serverAfter.up - serverBefore.up, bytes) << c.name;
    EXPECT_EQ(serverAfter.down - serverBefore.down, bytes) << c.name;
    EXPECT_EQ(serverAfter.opened - serverBefore.opened, c.users.size()) << c.name;
  }

  // An open connection counts while it relays.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket user(io);
  user.connect({boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(remote)});
  setTimeouts(user);
  boost::asio::write(user, boost::asio::buffer(std::string("held")));
  std::array<char, 4> back{};
  boost::asio::read(user, boost::asio::buffer(back));
  EXPECT_EQ(client.traffic()[0].open, 1u);
  EXPECT_EQ(server.traffic()[0].open, 1u);
  user.close();
  EXPECT_TRUE(waitUntil([&] { return client.traffic()[0].open == 0 && server.traffic()[0].open == 0; }, 10s));
}

// Up from the user and down back to it, told apart: the service answers more than it was sent.
TEST_P(ForwardEngineBothWays, TheServerCountsEachDirectionOnItsOwn) {
  ScriptedService home([](int fd, const std::atomic<bool>&) {
    char request[3];
    std::size_t got = 0;
    while (got < sizeof request) {
      const auto n = ::recv(fd, request + got, sizeof request - got, 0);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    const std::string answer(5000, 'a');
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  });
  int remote = freePort();
  Server server = startServer(allowing(remote));
  ClientOptions options = clientFor(server, remote);
  options.localPort = home.port();
  Client client = startClient(options);
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket user(io);
  user.connect({boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(remote)});
  setTimeouts(user);
  boost::asio::write(user, boost::asio::buffer(std::string("get")));
  std::string answer(5000, '\0');
  boost::asio::read(user, boost::asio::buffer(answer));
  user.close();
  ASSERT_TRUE(waitUntil([&] { return server.traffic().at(0).open == 0 && server.traffic()[0].opened == 1; }, 10s));
  EXPECT_EQ(server.traffic()[0].up, 3u);
  EXPECT_EQ(server.traffic()[0].down, 5000u);
  EXPECT_EQ(client.traffic()[0].up, 3u);
  EXPECT_EQ(client.traffic()[0].down, 5000u);
}

// Who is logged in, from where and since when, and the last login the server refused, which stays
// while another client is in.
TEST_F(ForwardEngine, TheServerSaysWhoIsLoggedInAndTheLastLoginItRefused) {
  int remote = freePort();
  Server server = startServer(allowing(remote));
  EXPECT_TRUE(server.status().clients.empty());
  EXPECT_EQ(server.status().lastLoginFailure, "");

  ClientOptions wrong = clientFor(server, remote);
  wrong.token = "a-wrong-token";
  Client stranger = startClient(wrong);
  ASSERT_TRUE(waitUntil([&] { return !server.status().lastLoginFailure.empty(); }));
  EXPECT_NE(server.status().lastLoginFailure.find("refused: wrong token"), std::string::npos) << server.status().lastLoginFailure;
  EXPECT_TRUE(server.status().clients.empty());
  stranger.close();

  const auto before = std::chrono::system_clock::now();
  Client client = startClient(clientFor(server, remote));
  ASSERT_TRUE(waitUntil([&] { return server.status().clients.size() == 1; }));
  const ClientSession session = server.status().clients[0];
  EXPECT_EQ(session.user, "home");
  EXPECT_TRUE(session.peer.starts_with("127.0.0.1:")) << session.peer;
  EXPECT_GE(session.loggedInAt, before);
  EXPECT_NE(server.status().lastLoginFailure, "");

  client.close();
  EXPECT_TRUE(waitUntil([&] { return server.status().clients.empty(); }));
}

}  // namespace
}  // namespace tavrin::forward::test
