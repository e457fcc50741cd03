// Changes the engines take while they run: a client's services and a server's allowPorts. What
// the change leaves as it was runs on with its connections; what it takes away loses them, and
// the change says how many it cut.
#include <array>
#include <memory>

#include "engines/forward/engine_fixture.hpp"

namespace tavrin::forward::test {
namespace {

using boost::asio::ip::tcp;

// A user connection on a remote port that has had its first echo.
class HeldUser {
 public:
  explicit HeldUser(int port) : socket_(io_) {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    setTimeouts(socket_);
    echoed_ = !ec && exchange("ping");
  }
  bool echoed() const { return echoed_; }
  // Whether it still carries bytes both ways.
  bool alive() { return exchange("pong"); }

 private:
  bool exchange(const std::string& text) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(text), ec);
    std::array<char, 4> back{};
    if (!ec) boost::asio::read(socket_, boost::asio::buffer(back), ec);
    return !ec && std::string(back.data(), back.size()) == text;
  }
  boost::asio::io_context io_;
  tcp::socket socket_;
  bool echoed_ = false;
};

ProxyConfig proxyOn(const ProxyConfig& like, const std::string& name, int remotePort) {
  ProxyConfig proxy = like;
  proxy.name = name;
  proxy.remotePort = remotePort;
  return proxy;
}

TEST_P(ForwardEngineBothWays, AClientTakesANewSetOfServicesAndCutsOnlyWhatItTookAway) {
  const int first = freePort(), second = freePort(), moved = freePort(), added = freePort();
  Server server = startServer({});
  ClientOptions options = clientFor(server, first);
  ClientDocument document = clientConfig(options);
  const ProxyConfig echo = document.proxies[0];
  document.proxies.push_back(proxyOn(echo, "home.photos", second));
  EngineSettings settings;
  settings.streams = streams_;
  auto made = Client::create(document.config, document.proxies, settings);
  ASSERT_TRUE(made) << made.error().text();
  Client client = std::move(*made);
  client.start();
  auto allRunning = [&] {
    for (const ProxyStatus& proxy : client.status().proxies) {
      if (proxy.state != "running") return false;
    }
    return true;
  };
  ASSERT_TRUE(waitUntil(allRunning)) << client.status().lastError;

  struct Case {
    std::string name;
    std::vector<ProxyConfig> proxies;  // the new set
    std::vector<int> held;             // remote ports with a user connection held across the change
    std::uint64_t cut;
    std::vector<bool> kept;            // per held connection
    std::vector<int> open;             // remote ports that echo after the change
    std::vector<int> closed;           // remote ports that no longer accept
  };
  const std::vector<Case> cases{
      {"the same set", {echo, proxyOn(echo, "home.photos", second)}, {first, second}, 0, {true, true}, {first, second}, {}},
      {"one remote port changed", {echo, proxyOn(echo, "home.photos", moved)}, {first, second}, 1, {true, false},
       {first, moved}, {second}},
      {"one added", {echo, proxyOn(echo, "home.photos", moved), proxyOn(echo, "home.music", added)}, {first, moved}, 0,
       {true, true}, {first, moved, added}, {}},
      {"two removed", {echo}, {first, moved, added}, 2, {true, false, false}, {first}, {moved, added}},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<HeldUser>> held;
    for (int port : c.held) {
      held.push_back(std::make_unique<HeldUser>(port));
      ASSERT_TRUE(held.back()->echoed()) << c.name << ", port " << port;
    }
    EXPECT_EQ(client.changeServices(c.proxies), c.cut) << c.name;
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i]->alive(), c.kept[i]) << c.name << ", port " << c.held[i];
    ASSERT_TRUE(waitUntil(allRunning)) << c.name;
    EXPECT_EQ(client.status().proxies.size(), c.proxies.size()) << c.name;
    for (int port : c.open) EXPECT_TRUE(waitUntil([&] { return roundTrip(port, "again") == "again"; })) << c.name << ", port " << port;
    for (int port : c.closed) EXPECT_TRUE(waitUntil([&] { return !accepts(port); })) << c.name << ", port " << port;
    // Each row is a service in force, counted since it came.
    const std::vector<ServiceTraffic> rows = client.traffic();
    ASSERT_EQ(rows.size(), c.proxies.size()) << c.name;
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].remotePort, c.proxies[i].remotePort) << c.name;
  }
}

TEST_P(ForwardEngineBothWays, AServerTakesNewAllowPortsAndClosesOnlyThePortsTheyNoLongerAdmit) {
  const int first = freePort(), second = freePort();
  auto ranges = [](std::vector<int> ports) {
    std::vector<PortRange> out;
    for (int port : ports) out.push_back({port, port});
    return out;
  };
  ServerOptions allowed;
  allowed.allowPorts = "[{\"single\":" + std::to_string(first) + "},{\"single\":" + std::to_string(second) + "}]";
  Server server = startServer(allowed);
  ClientOptions options = clientFor(server, first);
  ClientDocument document = clientConfig(options);
  document.proxies.push_back(proxyOn(document.proxies[0], "home.photos", second));
  EngineSettings settings;
  settings.streams = streams_;
  auto made = Client::create(document.config, document.proxies, settings);
  ASSERT_TRUE(made) << made.error().text();
  Client client = std::move(*made);
  client.start();
  auto stateOf = [&](std::size_t i) { return client.status().proxies.at(i).state; };
  ASSERT_TRUE(waitUntil([&] { return stateOf(0) == "running" && stateOf(1) == "running"; })) << client.status().lastError;

  HeldUser kept(first), taken(second);
  ASSERT_TRUE(kept.echoed() && taken.echoed());
  EXPECT_EQ(server.openUserConnections(), 2u);
  EXPECT_EQ(server.allowPorts(ranges({first})), 1u);
  EXPECT_TRUE(kept.alive());
  EXPECT_FALSE(taken.alive());
  EXPECT_FALSE(accepts(second));
  // The client hears it as a refusal and keeps offering the proxy in the background.
  EXPECT_TRUE(waitUntil([&] { return stateOf(1) == "refused"; }));
  EXPECT_EQ(stateOf(0), "running");
  EXPECT_TRUE(waitUntil([&] { return server.openUserConnections() == 1; }));

  // Admitted again, the port comes back at the client's next offer; nothing is cut.
  EXPECT_EQ(server.allowPorts(ranges({first, second})), 0u);
  EXPECT_TRUE(kept.alive());
  EXPECT_TRUE(waitUntil([&] { return stateOf(1) == "running"; }));
  EXPECT_EQ(roundTrip(second, "back"), "back");
}

}  // namespace
}  // namespace tavrin::forward::test
