// The public entry on real loopback sockets: what it routes where, byte for byte, and what it
// closes without a word.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "frontend/entry_fixture.hpp"
#include "frontend/tls_peer.hpp"
#include "support/loopback.hpp"
#include "support/test_certs.hpp"

namespace tavrin {
namespace {

// Deterministic bytes, different for every seed.
std::string pattern(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  // Fills whole 8-byte words only: a size of 20 gets 16 random bytes and leaves the last 4 zero.
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

TEST_F(FrontendTest, PlainHttpIsClosedWithoutAReply) {
  start();
  test::TcpClient client(port);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: relay.test\r\n\r\n"));
  EXPECT_TRUE(closedSilently(client));
  EXPECT_EQ(proxy.accept(200), nullptr);
  // A managerAccept that times out leaves its accept pending on the manager, and that one could
  // swallow a later connection, so this check comes last.
  EXPECT_FALSE(managerAccept(200ms).has_value());
}

TEST_F(FrontendTest, TheProxyNameInAnyCaseReachesTheProxyByteForByte) {
  start();
  // The second name also differs from kProxyName in Ü against ü, so the match has to fold a letter
  // outside ASCII.
  for (std::string name : {kProxyName, "RELAY.BÜCHER.TEST", "Relay.Bücher.Test"}) {
    SCOPED_TRACE(name);
    std::string sent = helloFor(name) + "bytes after the hello";
    test::TcpClient client(port);
    ASSERT_TRUE(client.send(sent));
    auto upstream = proxy.accept();
    ASSERT_NE(upstream, nullptr);
    EXPECT_EQ(upstream->read(sent.size()), sent);
    ASSERT_TRUE(upstream->send("server bytes"));
    EXPECT_EQ(client.read(12), "server bytes");
  }
}

TEST_F(FrontendTest, AnyOtherNameOrNoneGoesToTheManagerWithTheBytesRead) {
  start();
  // The near misses pin a match on the whole name: a plain u, a trailing dot or a missing first
  // label each make it another name.
  for (std::string name : {"manager.test", "relay.bucher.test", "relay.bücher.test.", "bücher.test", ""}) {
    SCOPED_TRACE(name);
    std::string sent = helloFor(name);
    test::TcpClient client(port);
    ASSERT_TRUE(client.send(sent));
    auto handed = managerAccept();
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(handed->prefix, sent);
  }
  // One look after the loop covers all five names, since a connection made to the proxy would
  // still be queued on its listener.
  EXPECT_EQ(proxy.accept(100), nullptr);
}

// The manager finishes the handshake the client started through the entry, from the replayed
// bytes and then the live socket.
TEST_F(FrontendTest, TheManagerCompletesTheHandshakeFromTheReplayedPrefix) {
  start();
  const auto& certs = test::testCerts();
  auto client = test::TlsPeer::client("manager.test");
  client.start();
  std::string hello = client.output();
  test::TcpClient socket(port);
  ASSERT_TRUE(socket.send(hello));

  auto handed = managerAccept();
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->prefix, hello);
  // release() takes the descriptor out of the handed socket, leaving managerSide to do the
  // blocking reads and writes on it.
  test::TcpClient managerSide(test::TcpClient::Adopt{handed->socket.release()});
  auto server = test::TlsPeer::server(certs.serverCert, certs.serverKey);
  // The entry has already read the hello off the socket and the client will not send it again, so
  // without this the server would wait for it forever.
  server.feed(handed->prefix);

  // The server needs its own thread because each side of a handshake blocks until the other
  // answers. A failed handshake returns an empty optional, which fails the "ping" comparison at
  // the end.
  auto serverDone = std::async(std::launch::async, [&] {
    if (!server.handshake(managerSide.fd())) return std::optional<std::string>();
    auto request = server.read(managerSide.fd());
    if (request) server.write(managerSide.fd(), "pong");
    return request;
  });
  ASSERT_TRUE(client.handshake(socket.fd()));
  ASSERT_TRUE(client.write(socket.fd(), "ping"));
  EXPECT_EQ(client.read(socket.fd()), "pong");
  EXPECT_EQ(serverDone.get(), "ping");
}

TEST_F(FrontendTest, WithoutAManagerOtherNamesAreClosed) {
  start(/*withManager=*/false);
  for (std::string name : {"manager.test", ""}) {
    test::TcpClient client(port);
    ASSERT_TRUE(client.send(helloFor(name)));
    EXPECT_TRUE(closedSilently(client)) << name;
  }
  EXPECT_EQ(proxy.accept(100), nullptr);
}

TEST_F(FrontendTest, AStoppedProxyEngineMeansTheProxyNameIsClosed) {
  start();
  setRunning(false);
  test::TcpClient stopped(port);
  ASSERT_TRUE(stopped.send(helloFor(kProxyName)));
  EXPECT_TRUE(closedSilently(stopped));
  EXPECT_EQ(proxy.accept(200), nullptr);

  // The target is asked again for the next connection.
  setRunning(true);
  // Same entry, only the flag has changed: this passes only if the target callback is asked per
  // connection and its answer is not kept from the start.
  test::TcpClient running(port);
  ASSERT_TRUE(running.send(helloFor(kProxyName)));
  EXPECT_NE(proxy.accept(), nullptr);
}

TEST_F(FrontendTest, AProxyEngineThatCannotBeReachedMeansTheClientIsClosed) {
  start();
  {
    // The entry's callback copies target on an io thread, so each change to it after start() needs
    // targetMu.
    std::lock_guard lock(targetMu);
    // The target still says running, so the entry gets as far as dialling, and the dial fails
    // because nothing listens on a free port.
    target.address = parseIPEndpoint("127.0.0.1:" + std::to_string(test::freePort()));
  }
  test::TcpClient client(port);
  ASSERT_TRUE(client.send(helloFor(kProxyName)));
  EXPECT_TRUE(closedSilently(client));
}

TEST_F(FrontendTest, AHelloSplitOverRecordsAndSentAByteAtATimeIsStillRouted) {
  start();
  std::string sent = test::splitIntoRecords(helloFor(kProxyName), 40);
  test::TcpClient client(port);
  // With TCP_NODELAY and the pause after each byte, the kernel is less likely to merge the bytes,
  // so the entry sees the hello in many small reads.
  int on = 1;
  ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  for (char byte : sent) {
    ASSERT_TRUE(client.send(std::string(1, byte)));
    std::this_thread::sleep_for(200us);
  }
  auto upstream = proxy.accept();
  ASSERT_NE(upstream, nullptr);
  // Compared with the split form: the proxy must get the records as the client cut them, not
  // joined into one.
  EXPECT_EQ(upstream->read(sent.size()), sent);
}

TEST_F(FrontendTest, AnUnfinishedHelloIsClosedAtTheDeadline) {
  start(true, 300ms);
  std::string hello = helloFor(kProxyName);
  test::TcpClient client(port);
  ASSERT_TRUE(client.send(hello.substr(0, hello.size() / 2)));
  auto started = Clock::now();
  EXPECT_TRUE(closedSilently(client));
  // The clock here starts after the connect and the send, when the entry's 300 ms may already be
  // running, hence a floor of 250 ms.
  EXPECT_GE(Clock::now() - started, 250ms);
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_EQ(proxy.accept(100), nullptr);
}

// An end of input travels on as a half-close, whichever side ends first, and the other direction
// keeps working.
TEST_F(FrontendTest, HalfCloseTravelsBothWays) {
  start();
  std::string hello = helloFor(kProxyName);
  {
    test::TcpClient client(port);
    ASSERT_TRUE(client.send(hello + "question"));
    client.shutdownSend();
    auto upstream = proxy.accept();
    ASSERT_NE(upstream, nullptr);
    bool ended = false;
    EXPECT_EQ(upstream->readToEnd(&ended), hello + "question");
    EXPECT_TRUE(ended);
    // The client's end has already reached the proxy, so this answer shows that only one direction
    // was shut.
    ASSERT_TRUE(upstream->send("answer"));
    upstream->shutdownSend();
    EXPECT_EQ(client.readToEnd(&ended), "answer");
    EXPECT_TRUE(ended);
  }
  {
    test::TcpClient client(port);
    ASSERT_TRUE(client.send(hello));
    auto upstream = proxy.accept();
    ASSERT_NE(upstream, nullptr);
    // Reads an exact count because the client has not ended its side yet, and reading to the end
    // would wait for that.
    EXPECT_EQ(upstream->read(hello.size()), hello);
    ASSERT_TRUE(upstream->send("early"));
    upstream->shutdownSend();
    bool ended = false;
    EXPECT_EQ(client.readToEnd(&ended), "early");
    EXPECT_TRUE(ended);
    // Sent after the client has seen the proxy's end, so the entry must keep relaying upwards once
    // the downward direction is over.
    ASSERT_TRUE(client.send("late"));
    client.shutdownSend();
    EXPECT_EQ(upstream->readToEnd(&ended), "late");
    EXPECT_TRUE(ended);
  }
}

TEST_F(FrontendTest, LargeTransfersBothWaysAtOnceArriveIntact) {
  start();
  // A multiple of 8, so pattern() leaves no zero tail. The two seeds differ, so bytes sent back to
  // their own sender would not pass as the other side's.
  constexpr std::size_t kSize = 64u << 20;
  const std::string up = pattern(kSize, 1), down = pattern(kSize, 2);
  std::string hello = helloFor(kProxyName);
  test::TcpClient client(port, 20);
  ASSERT_TRUE(client.send(hello));
  auto upstream = proxy.accept();
  ASSERT_NE(upstream, nullptr);
  ASSERT_EQ(upstream->read(hello.size()), hello);

  // Both sends and both reads overlap, the fourth on this thread. 64 MiB is far more than the
  // socket buffers hold, so a send can finish only while the far end reads, and doing them in turn
  // would block.
  auto clientSends = std::async(std::launch::async, [&] { return client.send(up); });
  auto upstreamSends = std::async(std::launch::async, [&] { return upstream->send(down); });
  auto upstreamGets = std::async(std::launch::async, [&] { return upstream->read(kSize); });
  std::string clientGot = client.read(kSize);
  EXPECT_TRUE(clientSends.get());
  EXPECT_TRUE(upstreamSends.get());
  // Compared inside EXPECT_TRUE so that a failure prints the size received and not 64 MiB of
  // random bytes.
  EXPECT_TRUE(clientGot == down) << "received " << clientGot.size() << " bytes, not the ones sent";
  std::string upstreamGot = upstreamGets.get();
  EXPECT_TRUE(upstreamGot == up) << "received " << upstreamGot.size() << " bytes, not the ones sent";
}

TEST_F(FrontendTest, CloseEndsServeAndTheListener) {
  start();
  entry->Close();
  // Must be an ASSERT: if Serve had not ended, the get() below would block for good.
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(served.get().has_value());
  EXPECT_FALSE(test::TcpClient(port, 1).connected());
  // get() has used up the future, and waiting on it again is undefined. With entry empty, TearDown
  // skips its own Close and wait.
  entry.reset();
}

TEST(NewFrontend, APortInUseIsTheListenError) {
  test::IoThreads threads(1);
  test::TcpListener taken;
  std::string address = "127.0.0.1:" + std::to_string(taken.port());
  auto made = NewFrontend(threads.io().get_executor(), address, nullptr, [] { return ProxyTarget{}; });
  ASSERT_FALSE(made.has_value());
  // rfind from position 0 tests for a prefix. What follows it is the reason for the failure, whose
  // wording the test leaves open.
  EXPECT_EQ(made.error().text().rfind("listen tcp4 " + address + ": ", 0), 0u) << made.error().text();
  // An address without a port is an error too, not a listener on some default port.
  EXPECT_FALSE(NewFrontend(threads.io().get_executor(), "127.0.0.1", nullptr, [] { return ProxyTarget{}; }));
}

}  // namespace
}  // namespace tavrin
