// The server and client end to end: real TLS on 127.0.0.1, the client always through a SOCKS5
// proxy, ports picked by the system.
#include <atomic>
#include <future>

#include "engines/forward/engine_fixture.hpp"

namespace tavrin::forward::test {
namespace {

using namespace std::chrono_literals;

TEST_P(ForwardEngineBothWays, UserConnectionReachesLocalServiceThroughSocksProxy) {
  int remote = freePort();
  Server server = startServer(allowing(remote));
  Client client = startClient(clientFor(server, remote));
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;
  EXPECT_EQ(client.status().proxies[0].name, "home.echo");

  // Small and large payloads, several connections in a row (the pool is used and refilled).
  for (std::size_t size : {std::size_t{1}, std::size_t{5}, std::size_t{3} << 20, std::size_t{100}}) {
    std::string payload = bulk(size);
    EXPECT_EQ(roundTrip(remote, payload), payload) << size;
  }
  // The control connection and every work connection (or carrier) went through the proxy.
  EXPECT_GE(socks_.connects(), streams_ ? 2 : 5);

  // Connections at once.
  std::vector<std::future<bool>> parallel;
  for (int i = 0; i < 8; ++i) {
    parallel.push_back(std::async(std::launch::async, [remote, i] {
      std::string payload = bulk(200000 + static_cast<std::size_t>(i));
      return roundTrip(remote, payload) == payload;
    }));
  }
  for (auto& f : parallel) EXPECT_TRUE(f.get());

  // A lost client's remote port closes.
  client.close();
  EXPECT_TRUE(waitUntil([&] { return !accepts(remote); }));
}

// A user connection that pauses between exchanges: each pause lets both directions of the relay
// wait with no buffer, and the next bytes, small or larger than a frame, still arrive whole and in
// order, up to a clean end.
TEST_P(ForwardEngineBothWays, UserConnectionThatPausesBetweenExchangesKeepsItsBytes) {
  int remote = freePort();
  Server server = startServer(allowing(remote));
  Client client = startClient(clientFor(server, remote));
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket user(io);
  user.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(remote)});
  setTimeouts(user);
  for (std::size_t size : {std::size_t{1}, std::size_t{1} << 20, std::size_t{70000}, std::size_t{3}}) {
    std::string payload = bulk(size);
    std::thread writer([&] { boost::asio::write(user, boost::asio::buffer(payload)); });
    std::string got(size, '\0');
    boost::system::error_code ec;
    boost::asio::read(user, boost::asio::buffer(got), ec);
    writer.join();
    ASSERT_FALSE(ec) << size << ": " << ec.message();
    EXPECT_EQ(got, payload) << size;
    std::this_thread::sleep_for(200ms);
  }
  user.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  char byte;
  boost::system::error_code end;
  boost::asio::read(user, boost::asio::buffer(&byte, 1), end);
  EXPECT_EQ(end, boost::asio::error::eof);
}

// Control, work and user connections spread over several reactors on both sides: many users at
// once, more than the pool holds, each gets its own bytes back whole, wave after wave.
TEST_P(ForwardEngineBothWays, ManyUsersAtOnceAcrossReactorsKeepTheirOwnBytes) {
  int remote = freePort();
  const EngineSettings fourReactors{.threads = 4};
  Server server = startServer(allowing(remote), fourReactors);
  Client client = startClient(clientFor(server, remote), fourReactors);
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;
  for (int wave = 0; wave < 3; ++wave) {
    std::vector<std::future<bool>> users;
    for (int i = 0; i < 24; ++i) {
      users.push_back(std::async(std::launch::async, [remote, i, wave] {
        std::string payload = bulk(1000 + static_cast<std::size_t>(i * 7919 + wave * 131));
        return roundTrip(remote, payload) == payload;
      }));
    }
    for (auto& user : users) EXPECT_TRUE(user.get()) << "wave " << wave;
  }
}

TEST_F(ForwardEngine, RefusalsReachTheClientWithAReason) {
  int allowed = freePort();
  int other = freePort();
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
      {"name held by another client", [](ClientOptions& o) { o.remotePort = freePort(); }, "refused",
       "proxy name home.echo is already in use"},
      {"port held by another client", [](ClientOptions& o) { o.user = "second"; }, "refused",
       "port " + std::to_string(allowed) + " is already in use by another proxy"},
      {"certificate of another CA", [](ClientOptions& o) { o.caFile = testCerts().otherCert; }, "",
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
  EXPECT_EQ(roundTrip(allowed, "still here"), "still here");
}

TEST_F(ForwardEngine, ClientNeverDialsTheServerDirectly) {
  Server server = startServer({});
  ClientOptions o = clientFor(server, freePort());
  o.socksPort = freePort();  // nothing listens there
  Client client = startClient(o);
  ASSERT_TRUE(waitUntil([&] { return !client.status().lastError.empty(); }));
  EXPECT_NE(client.status().lastError.find("SOCKS5 proxy"), std::string::npos) << client.status().lastError;
  EXPECT_FALSE(client.status().loggedIn);
}

TEST_F(ForwardEngine, FailedFirstLoginEndsTheRunOnlyWithLoginFailExit) {
  Server server = startServer({});
  for (bool exitOnFailure : {true, false}) {
    ClientOptions o = clientFor(server, freePort());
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

TEST_P(ForwardEngineBothWays, ClientComesBackAfterTheServerRestarts) {
  int remote = freePort();
  auto server = std::make_unique<Server>(startServer({}));
  int controlPort = server->boundPort();
  Client client = startClient(clientFor(*server, remote));
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;

  server->close();
  server.reset();
  ASSERT_TRUE(waitUntil([&] { return !client.status().loggedIn; }));
  EXPECT_FALSE(accepts(remote));

  ServerOptions again;
  again.bindPort = controlPort;
  server = std::make_unique<Server>(startServer(again));
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;
  EXPECT_EQ(roundTrip(remote, "again"), "again");
}

TEST_P(ForwardEngineBothWays, HealthCheckTakesAFailingServiceOutAndBackIn) {
  int remote = freePort();
  Server server = startServer({});
  ClientOptions o = clientFor(server, remote);
  o.healthCheck = true;
  Client client = startClient(o);
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;

  echo_.stop();
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "unhealthy"; }));
  EXPECT_TRUE(waitUntil([&] { return !accepts(remote); }));

  echo_.start();
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; }));
  EXPECT_EQ(roundTrip(remote, "back"), "back");
}

TEST_P(ForwardEngineBothWays, CloseEndsEverythingEvenWithConnectionsOpen) {
  int remote = freePort();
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
  EXPECT_FALSE(accepts(server.boundPort()));
}

// Closes from another thread; false when that took longer than `limit` (the close still ends).
bool closesWithin(std::chrono::seconds limit, const std::function<void()>& close) {
  auto closing = std::async(std::launch::async, close);
  return closing.wait_for(limit) == std::future_status::ready;
}

// The waits whose own limits are long end at once when the engine closes: a SOCKS5 proxy that
// never answers (the dial gives it 10 s) and a user waiting for a work connection that will not
// come (10 s too). The bound is generous for a loaded machine; a wait left out would take 10 s.
TEST_P(ForwardEngineBothWays, CloseEndsLongWaitsAtOnce) {
  {
    std::atomic<bool> reached{false};
    ScriptedService silentProxy([&reached, hold = holdSilently()](int fd, const std::atomic<bool>& stopping) {
      reached = true;
      hold(fd, stopping);
    });
    Server server = startServer({});
    ClientOptions o = clientFor(server, freePort());
    o.socksPort = silentProxy.port();
    Client client = startClient(o);
    ASSERT_TRUE(waitUntil([&] { return reached.load(); }));
    EXPECT_TRUE(closesWithin(2s, [&] { client.close(); })) << "client in the middle of a SOCKS5 exchange";
  }
  {
    int remote = freePort();
    Server server = startServer({});
    Client client = startClient(clientFor(server, remote));
    ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;
    socks_.dropNew(true);  // the pooled work connection is the last to come
    boost::asio::io_context local;
    std::vector<boost::asio::ip::tcp::socket> users;
    for (int i = 0; i < 2; ++i) {
      users.emplace_back(local).connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(remote)});
    }
    std::this_thread::sleep_for(200ms);  // the second user is taken in and waits
    EXPECT_TRUE(closesWithin(2s, [&] {
      client.close();
      server.close();
    })) << "server with a user waiting for a work connection";
  }
}

}  // namespace
}  // namespace tavrin::forward::test
