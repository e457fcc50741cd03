// The forwarding engine against peers that misbehave on purpose or by accident: peers that go
// away in the middle of a write, a flood of silent connections from one address, and relayed
// connections that fall silent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <cstring>

#include "engines/forward/engine_fixture.hpp"

namespace tavrin::forward::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// SIGPIPE at its default for the life of a test, whatever the test runner set: a write that
// raised it would end the whole test binary.
class DefaultSigpipe {
 public:
  DefaultSigpipe() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old_);
  }
  ~DefaultSigpipe() { sigaction(SIGPIPE, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

// A TLS peer that completes the handshake and closes at once, without reading.
void handshakeAndClose(int port) {
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket> stream(io, context);
  boost::system::error_code ec;
  stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (!ec) stream.handshake(asio::ssl::stream_base::client, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// A user on 127.0.0.1:port that sends `upload` bytes, or reads `download` bytes and then resets.
void userThatGoesAway(int port, std::size_t upload, std::size_t download) {
  asio::io_context io;
  tcp::socket user(io);
  boost::system::error_code ec;
  user.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  ASSERT_FALSE(ec) << ec.message();
  timeval limit{5, 0};
  ::setsockopt(user.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(user.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (upload > 0) asio::write(user, asio::buffer(bulk(upload)), ec);  // ends early when the service resets
  std::string got(download, '\0');
  if (download > 0) asio::read(user, asio::buffer(got), ec);
  resetConnection(user.release());
}

TEST_P(ForwardEngineBothWays, PeersThatGoAwayMidWriteEndOnlyTheirConnection) {
  DefaultSigpipe sigpipe;
  ScriptedService resetting(readThenReset(256 * 1024));
  ScriptedService streaming(sendForever());
  Server server = startServer({});
  // The echo proxy proves after each case that both engines still run; the other two lead to
  // the services that misbehave.
  auto proxyTo = [&](const char* user, int localPort, int remote) {
    ClientOptions o = clientFor(server, remote);
    o.user = user;
    o.localPort = localPort;
    return startClient(o);
  };
  const int echoPort = freePort();
  const int uploads = freePort();
  const int downloads = freePort();
  Client echo = proxyTo("home", echo_.port(), echoPort);
  Client uploader = proxyTo("uploads", resetting.port(), uploads);
  Client downloader = proxyTo("downloads", streaming.port(), downloads);
  for (const Client* client : {&echo, &uploader, &downloader}) {
    ASSERT_TRUE(waitUntil([&] { return proxyState(*client) == "running"; })) << client->status().lastError;
  }

  struct Case {
    const char* what;
    std::function<void()> attack;
  };
  const Case cases[] = {
      {"a peer that closes right after the TLS handshake with the server",
       [&] { handshakeAndClose(server.boundPort()); }},
      {"a service that resets in the middle of a large upload", [&] { userThatGoesAway(uploads, 32u << 20, 0); }},
      {"a user who resets in the middle of a large download", [&] { userThatGoesAway(downloads, 0, 1u << 20); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (int round = 0; round < 10; ++round) k.attack();
    EXPECT_EQ(roundTrip(echoPort, "still alive"), "still alive");
  }
}

// Connects `count` sockets from `source` to 127.0.0.1:port that never send a byte.
std::vector<int> silentConnections(const char* source, int port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ADD_FAILURE() << "connection " << i << " from " << source << ": " << std::strerror(errno);
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

TEST_F(ForwardEngine, StrangersCannotShutOutTheClientBeforeLogin) {
  int remote = freePort();
  Server server = startServer({});
  Client client = startClient(clientFor(server, remote));
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;

  struct Case {
    const char* what;
    int addresses;  // 127.0.0.2 and on
    int each;
    bool otherClientsToo;  // whether a new client from another address can still log in
  };
  const Case cases[] = {
      // More than all the places there are, from one address.
      {"300 from one address", 1, 300, true},
      // Every place strangers may hold: only the work connections the server asked for get in.
      {"16 from each of 20 addresses", 20, 16, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<int> flood;
    for (int a = 0; a < k.addresses; ++a) {
      auto more = silentConnections(("127.0.0." + std::to_string(2 + a)).c_str(), server.boundPort(), k.each);
      flood.insert(flood.end(), more.begin(), more.end());
    }
    ASSERT_EQ(flood.size(), static_cast<std::size_t>(k.addresses * k.each));
    std::this_thread::sleep_for(200ms);  // the server has taken them in; they hold for 10 s

    // Every user needs a new work connection.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(roundTrip(remote, "user " + std::to_string(i)), "user " + std::to_string(i));
    if (k.otherClientsToo) {
      int second = freePort();
      ClientOptions o = clientFor(server, second);
      o.user = "second";
      Client late = startClient(o);
      EXPECT_TRUE(waitUntil([&] { return proxyState(late) == "running"; }, 5s)) << late.status().lastError;
      EXPECT_EQ(roundTrip(second, "late"), "late");
    }
    for (int fd : flood) ::close(fd);
  }
}

// A connection whose work connection or carrier is cut mid-way ends in a reset at both ends, the
// user's and the service's, so that neither takes what it got for the whole; one the user ends
// itself ends in order at both.
TEST_P(ForwardEngineBothWays, ACutConnectionIsResetAtBothEndsAndACleanOneEndsInOrder) {
  Endings endings;
  ScriptedService reader(readUntilTheEnd(endings));
  int remote = freePort();
  Server server = startServer({}, {.threads = 1});
  ClientOptions o = clientFor(server, remote);
  o.localPort = reader.port();
  Client client = startClient(o, {.threads = 1});
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;

  const struct {
    const char* what;
    bool cut;  // else the user half-closes
    Endings::How expected;
  } cases[] = {
      {"the user ends its side", false, Endings::How::end},
      {"the connections under it are cut", true, Endings::How::reset},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    asio::io_context io;
    tcp::socket user(io);
    user.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(remote)});
    const std::size_t before = endings.bytes;
    const std::size_t ended = endings.seen().size();
    asio::write(user, asio::buffer(bulk(64 * 1024)));
    ASSERT_TRUE(waitUntil([&] { return endings.bytes == before + 64 * 1024; }));
    if (k.cut) {
      // Every connection the client made but its control connection (the first).
      for (int i = 1; i < socks_.connects(); ++i) socks_.cut(static_cast<std::size_t>(i));
    } else {
      user.shutdown(tcp::socket::shutdown_send);
    }
    EXPECT_EQ(endingOf(user), k.expected);
    ASSERT_TRUE(waitUntil([&] { return endings.seen().size() > ended; }));
    EXPECT_EQ(endings.seen().back(), k.expected);
    ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; }));
  }
}

// A user connection to a service that never answers and never closes.
TEST_P(ForwardEngineBothWays, SilentRelayedConnectionsAreCutAfterTheIdleLimit) {
  ScriptedService holder(holdSilently());
  EngineSettings settings;
  settings.idleTimeout = 1s;
  int remote = freePort();
  Server server = startServer({}, settings);
  ClientOptions o = clientFor(server, remote);
  o.localPort = holder.port();
  Client client = startClient(o, settings);
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;

  struct Case {
    const char* what;
    bool halfClose;                     // the user ends its side first
    std::chrono::milliseconds trickle;  // the user sends a byte this often; 0: never
    bool cut;
  };
  const Case cases[] = {
      {"silent both ways", false, 0ms, true},
      {"half-closed, then silent the other way", true, 0ms, true},
      {"a byte every 300 ms", false, 300ms, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    asio::io_context io;
    tcp::socket user(io);
    user.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(remote)});
    if (k.halfClose) user.shutdown(tcp::socket::shutdown_send);
    // Four times the limit, looking every 100 ms whether the relay ended the connection.
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + 4s;
    auto nextByte = std::chrono::steady_clock::now();
    while (!ended && std::chrono::steady_clock::now() < until) {
      if (k.trickle > 0ms && std::chrono::steady_clock::now() >= nextByte) {
        asio::write(user, asio::buffer("x", 1));
        nextByte += k.trickle;
      }
      pollfd p{user.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char byte;
        const ssize_t n = ::recv(user.native_handle(), &byte, 1, 0);
        ended = n <= 0;
        // A cut, not an end: the user must not take the silence for a complete answer.
        if (ended) {
          EXPECT_TRUE(n < 0 && errno == ECONNRESET) << "ended in order";
        }
      }
    }
    EXPECT_EQ(ended, k.cut);
  }
}

}  // namespace
}  // namespace tavrin::forward::test
