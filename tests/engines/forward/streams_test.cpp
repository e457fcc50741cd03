// User connections carried as streams over a few long-lived work connections: when both peers
// use them, what a lost carrier does to its streams, and a reader that stops reading.
#include <poll.h>

#include <array>
#include <future>

#include "engines/forward/engine_fixture.hpp"
#include "engines/forward/wire/streams.hpp"

namespace tavrin::forward::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::unique_ptr<tcp::socket> connectUser(asio::io_context& io, int port) {
  auto user = std::make_unique<tcp::socket>(io);
  user->connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  setTimeouts(*user);
  return user;
}

// Sends `text` and reads as many bytes back; the error instead when the connection ended, and
// timed_out when nothing came for ten seconds (a connection left hanging).
boost::system::error_code echoOnce(tcp::socket& user, const std::string& text) {
  boost::system::error_code ec;
  asio::write(user, asio::buffer(text), ec);
  if (ec) return ec;
  std::string back;
  while (back.size() < text.size()) {
    pollfd ready{user.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) return asio::error::timed_out;
    std::array<char, 64> buffer{};
    const std::size_t n = user.read_some(asio::buffer(buffer.data(), std::min(buffer.size(), text.size() - back.size())), ec);
    if (ec) return ec;
    back.append(buffer.data(), n);
  }
  return back == text ? ec : asio::error::invalid_argument;
}

// Streams are used only when both sides offer them; otherwise every user connection takes a work
// connection of its own, which shows as one more connection through the SOCKS5 proxy each.
TEST_F(ForwardEngine, UsersShareCarriersOnlyWhenBothPeersOfferStreams) {
  const struct {
    bool server;
    bool client;
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& k : cases) {
    const std::string what = std::string("server ") + (k.server ? "offers" : "does not") + ", client " +
                             (k.client ? "offers" : "does not");
    int remote = freePort();
    Server server = startServer(allowing(remote), {.threads = 2, .streams = k.server});
    Client client = startClient(clientFor(server, remote), {.threads = 2, .streams = k.client});
    ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << what;
    ASSERT_EQ(roundTrip(remote, "first"), "first") << what;
    if (k.server && k.client) {
      ASSERT_TRUE(waitUntil([&] { return socks_.connects() == 3; })) << "the control connection and two carriers";
    } else {
      std::this_thread::sleep_for(300ms);  // the pool asked for at login is in
    }
    const int before = socks_.connects();
    for (int i = 0; i < 6; ++i) {
      std::string payload = bulk(3000 + static_cast<std::size_t>(i));
      ASSERT_EQ(roundTrip(remote, payload), payload) << what << ", user " << i;
    }
    if (k.server && k.client) {
      std::this_thread::sleep_for(300ms);  // time for a connection that should not come
      EXPECT_EQ(socks_.connects() - before, 0) << what;
    } else {
      // Each user's work connection is replaced as it is taken; the last replacement may still
      // be on its way.
      EXPECT_TRUE(waitUntil([&] { return socks_.connects() - before >= 6; })) << what << ": "
                                                                               << socks_.connects() - before;
    }
  }
}

// One carrier cut mid-way: its users see their connections closed (not a silence that lasts until
// their own timeouts), the users of the other carrier go on, new users get through, and the
// server asks for a carrier in place of the lost one.
TEST_F(ForwardEngine, ALostCarrierClosesItsStreamsAndTheOthersCarryOn) {
  int remote = freePort();
  Server server = startServer(allowing(remote), {.threads = 2});
  Client client = startClient(clientFor(server, remote), {.threads = 2});
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;
  ASSERT_TRUE(waitUntil([&] { return socks_.connects() == 3; }));  // the control connection, then two carriers
  std::this_thread::sleep_for(1s);  // both carriers through their TLS handshakes and admitted

  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> users;
  for (int i = 0; i < 4; ++i) {
    users.push_back(connectUser(io, remote));
    ASSERT_FALSE(echoOnce(*users.back(), "hello")) << i;  // each joins the carrier with fewer streams
  }
  socks_.cut(1);

  int closed = 0;
  int alive = 0;
  for (auto& user : users) {
    auto ec = echoOnce(*user, "again");
    if (!ec) {
      ++alive;
    } else {
      // An end or a reset, not the socket timeout of a connection left hanging.
      EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
          << ec.message();
      ++closed;
    }
  }
  EXPECT_EQ(closed, 2);
  EXPECT_EQ(alive, 2);
  EXPECT_EQ(roundTrip(remote, "newcomer"), "newcomer");
  EXPECT_TRUE(waitUntil([&] { return socks_.connects() == 4; })) << "a carrier in place of the lost one";
  EXPECT_TRUE(client.status().loggedIn);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(roundTrip(remote, "after " + std::to_string(i)), "after " + std::to_string(i));
}

// A session whose control connection is lost takes its streams with it at once, at both ends,
// instead of leaving them to the idle limit (here far beyond the test's bounds): a lost control
// connection most often means a link that went silent under the carriers too.
TEST_F(ForwardEngine, ALostSessionCutsItsStreamsAtOnce) {
  Endings endings;
  ScriptedService reader(readUntilTheEnd(endings));
  int remote = freePort();
  Server server = startServer({}, {.threads = 1});
  ClientOptions o = clientFor(server, remote);
  o.localPort = reader.port();
  Client client = startClient(o, {.threads = 1});
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;

  asio::io_context io;
  auto user = connectUser(io, remote);
  asio::write(*user, asio::buffer(bulk(64 * 1024)));
  ASSERT_TRUE(waitUntil([&] { return endings.bytes == 64 * 1024; }));
  socks_.cut(0);  // the control connection
  EXPECT_EQ(endingOf(*user), Endings::How::reset);
  ASSERT_TRUE(waitUntil([&] { return !endings.seen().empty(); }));
  EXPECT_EQ(endings.seen().front(), Endings::How::reset);
}

// A session is full when it holds its bound of open streams, or when its budget holds no room for
// another stream's start: a user past it is closed at once rather than left waiting, and a place
// given back by a user who leaves is taken by the next.
TEST_F(ForwardEngine, ASessionHoldsItsCapOfOpenStreams) {
  const struct {
    const char* what;
    EngineSettings settings;
  } cases[] = {
      {"a bound of three streams", {.threads = 2, .streamsPerSession = 3}},
      {"a budget of three streams' start", {.threads = 2, .streamBudget = 3 * wire::kStreamStartWindow}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int remote = freePort();
    const int connectsBefore = socks_.connects();
    Server server = startServer(allowing(remote), c.settings);
    Client client = startClient(clientFor(server, remote), {.threads = 2});
    ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;
    // The control connection, then two carriers.
    ASSERT_TRUE(waitUntil([&] { return socks_.connects() == connectsBefore + 3; }));
    std::this_thread::sleep_for(1s);  // both carriers through their TLS handshakes and admitted

    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> users;
    for (int i = 0; i < 3; ++i) {
      users.push_back(connectUser(io, remote));
      ASSERT_FALSE(echoOnce(*users.back(), "held")) << i;
    }
    auto past = connectUser(io, remote);
    auto ec = echoOnce(*past, "one too many");
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
        << ec.message();

    users.front()->close();
    users.erase(users.begin());
    // The stream's place comes back once both ends have seen the close.
    EXPECT_TRUE(waitUntil([&] {
      auto next = connectUser(io, remote);
      if (echoOnce(*next, "next")) return false;
      users.push_back(std::move(next));
      return true;
    }));
    for (auto& user : users) EXPECT_FALSE(echoOnce(*user, "still here"));
  }
}

// A busy app's connections that stay open a while after their users are done (its close delays)
// make a crowd of open streams that are all quiet; they hold only their start room, so more than a
// thousand of them fit in a session, on one port, and the client takes them all.
TEST_F(ForwardEngine, ACrowdOfQuietStreamsFitsInASession) {
  int remote = freePort();
  Server server = startServer(allowing(remote), {.threads = 2});
  Client client = startClient(clientFor(server, remote), {.threads = 2});
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;
  ASSERT_TRUE(waitUntil([&] { return socks_.connects() == 3; }));  // the control connection, then two carriers
  std::this_thread::sleep_for(1s);

  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> users;
  for (int i = 0; i < 1300; ++i) {
    users.push_back(connectUser(io, remote));
    ASSERT_FALSE(echoOnce(*users.back(), "lingering")) << "user " << i;
  }
  for (auto& user : users) EXPECT_FALSE(echoOnce(*user, "still here"));
}


// A user that sends a lot and never reads the echo fills only its own stream's window: another
// user on the same carrier still gets its bytes both ways.
TEST_F(ForwardEngine, AReaderThatStopsHoldsBackOnlyItsOwnStream) {
  int remote = freePort();
  Server server = startServer(allowing(remote), {.threads = 1});
  Client client = startClient(clientFor(server, remote), {.threads = 1});
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;

  asio::io_context io;
  auto stuck = connectUser(io, remote);
  const std::string flood = bulk(32 << 20);
  std::thread writer([&] {
    boost::system::error_code ec;
    asio::write(*stuck, asio::buffer(flood), ec);  // stops when every buffer on the way is full
  });
  std::this_thread::sleep_for(500ms);

  for (std::size_t size : {std::size_t{10}, std::size_t{200000}, std::size_t{3} << 20}) {
    std::string payload = bulk(size);
    EXPECT_EQ(roundTrip(remote, payload), payload) << size;
  }
  boost::system::error_code ignored;
  stuck->shutdown(tcp::socket::shutdown_both, ignored);
  writer.join();
}

}  // namespace
}  // namespace tavrin::forward::test
