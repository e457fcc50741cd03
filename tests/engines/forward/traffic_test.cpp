// The client's counts per proxy under real traffic, over streams and over a work connection per
// user: the bytes counted are the bytes the user moved, each way, and a connection counts open
// while it relays.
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
    ASSERT_TRUE(waitUntil([&] { return client.traffic()[0].open == 0; }, 10s)) << c.name;
    const ServiceTraffic after = client.traffic()[0];
    EXPECT_EQ(after.up - before.up, bytes) << c.name;
    EXPECT_EQ(after.down - before.down, bytes) << c.name;
    EXPECT_EQ(after.opened - before.opened, c.users.size()) << c.name;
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
  user.close();
  EXPECT_TRUE(waitUntil([&] { return client.traffic()[0].open == 0; }, 10s));
}

}  // namespace
}  // namespace tavrin::forward::test
