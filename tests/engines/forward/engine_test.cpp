// The server and client end to end: real TLS on 127.0.0.1, the client always through a SOCKS5
// proxy, ports picked by the system. Waits poll a condition with a generous bound, so a slow
// machine only makes a test slower, never wrong.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "engines/forward/client.hpp"
#include "engines/forward/loopback_services.hpp"
#include "engines/forward/server.hpp"
#include "engines/forward/test_certs.hpp"

namespace tavrin::forward {
namespace {

using namespace std::chrono_literals;
using test::testCerts;

constexpr const char* kToken = "right-token-for-tests";

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

struct ServerOptions {
  std::string token = kToken;
  std::string allowPorts;  // JSON list; empty admits every port
  int bindPort = 0;
};

ServerOptions allowing(int port) {
  ServerOptions o;
  o.allowPorts = "[{\"single\":" + std::to_string(port) + "}]";
  return o;
}

ServerConfig serverConfig(const ServerOptions& o) {
  std::string doc = R"({"bindAddr":"127.0.0.1","bindPort":7000,"proxyBindAddr":"127.0.0.1","auth":{"method":"token","token":")" + o.token +
                    R"(","additionalScopes":["HeartBeats","NewWorkConns"]},"transport":{"tls":{"force":true,"certFile":")" +
                    testCerts().serverCertFile + R"(","keyFile":")" + testCerts().serverKeyFile + R"("}},)" +
                    (o.allowPorts.empty() ? "" : R"("allowPorts":)" + o.allowPorts + ",") +
                    R"("log":{"to":"console","level":"info"}})";
  auto c = readServerConfig(doc);
  EXPECT_TRUE(c) << c.error().text();
  if (!c) return {};
  // Documents always name a port; tests let the system pick one.
  c->bindPort = o.bindPort;
  return *c;
}

struct ClientOptions {
  int serverPort = 0;
  int socksPort = 0;
  std::string user = "home";
  std::string token = kToken;
  std::string caFile = testCerts().caFile;
  std::string serverName = test::kServerName;
  bool loginFailExit = false;
  int localPort = 0;
  int remotePort = 0;
  bool healthCheck = false;
};

ClientDocument clientConfig(const ClientOptions& o) {
  std::string doc = R"({"serverAddr":"127.0.0.1","serverPort":)" + std::to_string(o.serverPort) +
                    R"(,"loginFailExit":)" + (o.loginFailExit ? "true" : "false") + R"(,"user":")" + o.user +
                    R"(","auth":{"method":"token","token":")" + o.token +
                    R"(","additionalScopes":["HeartBeats","NewWorkConns"]},"transport":{"protocol":"tcp","proxyURL":"socks5://127.0.0.1:)" +
                    std::to_string(o.socksPort) + R"(","tls":{"enable":true,"serverName":")" + o.serverName +
                    R"(","trustedCaFile":")" + o.caFile + R"("}},"log":{"to":"console","level":"info"},"proxies":[)" +
                    R"({"name":"echo","type":"tcp","localIP":"127.0.0.1","localPort":)" + std::to_string(o.localPort) +
                    R"(,"remotePort":)" + std::to_string(o.remotePort) +
                    (o.healthCheck ? R"(,"healthCheck":{"type":"tcp","intervalSeconds":1})" : "") + "}]}";
  auto c = readClientConfig(doc);
  EXPECT_TRUE(c) << c.error().text();
  if (!c) return {};
  return *c;
}

class ForwardEngine : public ::testing::Test {
 protected:
  ForwardEngine() : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ForwardEngine() override {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  Server startServer(const ServerOptions& o) {
    auto server = Server::create(io_, serverConfig(o));
    EXPECT_TRUE(server) << server.error().text();
    auto started = server->start();
    EXPECT_TRUE(started) << started.error().text();
    return std::move(*server);
  }

  Client startClient(const ClientOptions& o) {
    auto doc = clientConfig(o);
    auto client = Client::create(io_, doc.config, doc.proxies);
    EXPECT_TRUE(client) << client.error().text();
    client->start();
    return std::move(*client);
  }

  ClientOptions clientFor(const Server& server, int remotePort) {
    ClientOptions o;
    o.serverPort = server.boundPort();
    o.socksPort = socks_.port();
    o.localPort = echo_.port();
    o.remotePort = remotePort;
    return o;
  }

  static std::string proxyState(const Client& client) {
    auto s = client.status();
    return s.proxies.empty() ? "" : s.proxies[0].state;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  test::SocksTestProxy socks_;
  test::EchoService echo_;
};

std::string bulk(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 251);
  return s;
}

TEST_F(ForwardEngine, UserConnectionReachesLocalServiceThroughSocksProxy) {
  int remote = test::freePort();
  Server server = startServer(allowing(remote));
  Client client = startClient(clientFor(server, remote));
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;
  EXPECT_EQ(client.status().proxies[0].name, "home.echo");

  // Small and large payloads, several connections in a row (the pool is used and refilled).
  for (std::size_t size : {std::size_t{1}, std::size_t{5}, std::size_t{3} << 20, std::size_t{100}}) {
    std::string payload = bulk(size);
    EXPECT_EQ(test::roundTrip(remote, payload), payload) << size;
  }
  // The control connection and every work connection went through the proxy.
  EXPECT_GE(socks_.connects(), 5);

  // Connections at once.
  std::vector<std::future<bool>> parallel;
  for (int i = 0; i < 8; ++i) {
    parallel.push_back(std::async(std::launch::async, [remote, i] {
      std::string payload = bulk(200000 + static_cast<std::size_t>(i));
      return test::roundTrip(remote, payload) == payload;
    }));
  }
  for (auto& f : parallel) EXPECT_TRUE(f.get());

  // A lost client's remote port closes.
  client.close();
  EXPECT_TRUE(waitUntil([&] { return !test::accepts(remote); }));
}

TEST_F(ForwardEngine, RefusalsReachTheClientWithAReason) {
  int allowed = test::freePort();
  int other = test::freePort();
  Server server = startServer(allowing(allowed));

  Client holder = startClient(clientFor(server, allowed));
  ASSERT_TRUE(waitUntil([&] { return proxyState(holder) == "running"; })) << holder.status().lastError;

  struct Case {
    const char* what;
    std::function<void(ClientOptions&)> change;
    std::string proxyState;  // empty: the login itself fails
    std::string expected;    // in the proxy's reason or the client's last error
  };
  const Case cases[] = {
      {"wrong token", [](ClientOptions& o) { o.token = "wrong-token-for-tests"; }, "",
       "login refused by the server: authentication failed"},
      {"port outside allowPorts",
       [&](ClientOptions& o) {
         o.user = "third";
         o.remotePort = other;
       },
       "refused",
       "port " + std::to_string(other) + " is not allowed"},
      {"name held by another client", [](ClientOptions& o) { o.remotePort = test::freePort(); }, "refused",
       "proxy name home.echo is already in use"},
      {"port held by another client", [](ClientOptions& o) { o.user = "second"; }, "refused",
       "port " + std::to_string(allowed) + " is already in use by another proxy"},
      {"certificate of another CA", [](ClientOptions& o) { o.caFile = testCerts().otherCaFile; }, "",
       "TLS handshake with the server"},
      {"certificate for another name", [](ClientOptions& o) { o.serverName = "other.test"; }, "",
       "TLS handshake with the server"},
      {"certificate without that address", [](ClientOptions& o) { o.serverName = "127.0.0.2"; }, "",
       "TLS handshake with the server"},
  };
  for (const Case& k : cases) {
    ClientOptions o = clientFor(server, allowed);
    k.change(o);
    Client client = startClient(o);
    if (k.proxyState.empty()) {
      ASSERT_TRUE(waitUntil([&] { return !client.status().lastError.empty(); })) << k.what;
      EXPECT_NE(client.status().lastError.find(k.expected), std::string::npos) << k.what << ": "
                                                                               << client.status().lastError;
      EXPECT_FALSE(client.status().loggedIn) << k.what;
    } else {
      ASSERT_TRUE(waitUntil([&] { return proxyState(client) == k.proxyState; })) << k.what;
      EXPECT_EQ(client.status().proxies[0].reason, k.expected) << k.what;
    }
    client.close();
  }
  // The holder kept its port through all of it.
  EXPECT_EQ(test::roundTrip(allowed, "still here"), "still here");
}

TEST_F(ForwardEngine, ClientNeverDialsTheServerDirectly) {
  Server server = startServer({});
  ClientOptions o = clientFor(server, test::freePort());
  o.socksPort = test::freePort();  // nothing listens there
  Client client = startClient(o);
  ASSERT_TRUE(waitUntil([&] { return !client.status().lastError.empty(); }));
  EXPECT_NE(client.status().lastError.find("SOCKS5 proxy"), std::string::npos) << client.status().lastError;
  EXPECT_FALSE(client.status().loggedIn);
}

TEST_F(ForwardEngine, FailedFirstLoginEndsTheRunOnlyWithLoginFailExit) {
  Server server = startServer({});
  for (bool exitOnFailure : {true, false}) {
    ClientOptions o = clientFor(server, test::freePort());
    o.token = "wrong-token-for-tests";
    o.loginFailExit = exitOnFailure;
    Client client = startClient(o);
    ASSERT_TRUE(waitUntil([&] { return !client.status().lastError.empty(); }));
    if (exitOnFailure) {
      EXPECT_TRUE(waitUntil([&] { return client.status().stopped; }));
    } else {
      EXPECT_FALSE(client.status().stopped);
    }
    client.close();
  }
}

TEST_F(ForwardEngine, ClientComesBackAfterTheServerRestarts) {
  int remote = test::freePort();
  auto server = std::make_unique<Server>(startServer({}));
  int controlPort = server->boundPort();
  Client client = startClient(clientFor(*server, remote));
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;

  server->close();
  server.reset();
  ASSERT_TRUE(waitUntil([&] { return !client.status().loggedIn; }));
  EXPECT_FALSE(test::accepts(remote));

  ServerOptions again;
  again.bindPort = controlPort;
  server = std::make_unique<Server>(startServer(again));
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;
  EXPECT_EQ(test::roundTrip(remote, "again"), "again");
}

TEST_F(ForwardEngine, HealthCheckTakesAFailingServiceOutAndBackIn) {
  int remote = test::freePort();
  Server server = startServer({});
  ClientOptions o = clientFor(server, remote);
  o.healthCheck = true;
  Client client = startClient(o);
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;

  echo_.stop();
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "unhealthy"; }));
  EXPECT_TRUE(waitUntil([&] { return !test::accepts(remote); }));

  echo_.start();
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; }));
  EXPECT_EQ(test::roundTrip(remote, "back"), "back");
}

TEST_F(ForwardEngine, CloseEndsEverythingEvenWithConnectionsOpen) {
  int remote = test::freePort();
  Server server = startServer({});
  Client client = startClient(clientFor(server, remote));
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;

  // A user connection that stays open in the middle of a relay.
  boost::asio::io_context local;
  boost::asio::ip::tcp::socket user(local);
  user.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(remote)});
  boost::asio::write(user, boost::asio::buffer(std::string("open")));
  std::array<char, 4> back{};
  boost::asio::read(user, boost::asio::buffer(back));

  // Bounded so that a hang fails the test instead of stalling the run.
  auto closing = std::async(std::launch::async, [&] {
    client.close();
    server.close();
  });
  ASSERT_EQ(closing.wait_for(60s), std::future_status::ready);
  boost::system::error_code ec;
  user.read_some(boost::asio::buffer(back), ec);
  EXPECT_TRUE(ec);  // the relay was cut
  EXPECT_FALSE(test::accepts(server.boundPort()));
}

}  // namespace
}  // namespace tavrin::forward
