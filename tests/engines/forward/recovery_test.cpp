// How the forwarding engine comes back from what goes wrong on the way: work connections the
// network lost, a remote port another program held, and a log level applied again. The engine log
// goes to standard error, which these tests capture to see what was said and how often.
#include <boost/asio/ssl.hpp>
#include <future>

#include "engines/forward/engine_fixture.hpp"
#include "engines/forward/wire/messages.hpp"
#include "engines/forward/wire/proof.hpp"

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

// A peer that speaks the protocol by hand, over TLS without verifying the server, blocking; every
// wait bounded by the socket timeouts.
class HandPeer {
 public:
  explicit HandPeer(int port) : context_(asio::ssl::context::tls_client), stream_(io_, context_) {
    stream_.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    setTimeouts(stream_.next_layer());
    stream_.handshake(asio::ssl::stream_base::client);
  }
  // The next message; an error once the server has closed.
  Result<wire::Message> read() {
    std::array<std::uint8_t, wire::kHeaderSize> head{};
    boost::system::error_code ec;
    asio::read(stream_, asio::buffer(head), ec);
    if (ec) return failPlain(ec.message());
    auto header = wire::decodeHeader(head);
    if (!header) return fail(header.error());
    std::vector<std::uint8_t> body(header->length);
    asio::read(stream_, asio::buffer(body), ec);
    if (ec) return failPlain(ec.message());
    return wire::decodeBody(header->type, body);
  }
  wire::Nonce challenge() {
    auto first = read();
    return first && std::holds_alternative<wire::Challenge>(*first) ? std::get<wire::Challenge>(*first).nonce : wire::Nonce{};
  }
  void send(std::span<const std::uint8_t> bytes) { asio::write(stream_, asio::buffer(bytes.data(), bytes.size())); }
  void send(const wire::Message& message) { send(wire::encode(message)); }

 private:
  asio::io_context io_;
  asio::ssl::context context_;
  asio::ssl::stream<tcp::socket> stream_;
};

// Logs in as the client "home" that offers streams with `token`; the LoginResult.
Result<wire::Message> logIn(HandPeer& peer, const std::string& token) {
  const wire::Nonce nonce = peer.challenge();
  const std::string clientId = "by-hand streams";
  peer.send(wire::Login{wire::kVersion, "home", clientId, 1, wire::loginProof(token, nonce, "home", clientId)});
  return peer.read();
}

// A peer that keeps failing costs one warning per run of failures: bad logins, and carriers that
// break the protocol (which were not worth a warning at all before).
TEST_F(ForwardEngine, RepeatedFaultsOfAPeerAreWarnedOncePerRun) {
  Server server = startServer({}, {.threads = 1});
  CapturedLog captured;
  for (int i = 0; i < 20; ++i) {
    HandPeer stranger(server.boundPort());
    auto result = logIn(stranger, "wrong-token");
    ASSERT_TRUE(result && std::holds_alternative<wire::LoginResult>(*result));
    EXPECT_FALSE(std::get<wire::LoginResult>(*result).ok);
  }

  HandPeer control(server.boundPort());
  auto welcome = logIn(control, kToken);
  ASSERT_TRUE(welcome && std::holds_alternative<wire::LoginResult>(*welcome));
  const auto& login = std::get<wire::LoginResult>(*welcome);
  ASSERT_TRUE(login.ok);
  ASSERT_EQ(login.reason, "streams");
  for (int i = 0; i < 3; ++i) {
    auto ask = control.read();  // a carrier asked for: at login, then in place of each broken one
    ASSERT_TRUE(ask && std::holds_alternative<wire::ReqWorkConn>(*ask)) << i;
    HandPeer carrier(server.boundPort());
    const wire::Nonce nonce = carrier.challenge();
    carrier.send(wire::NewWorkConn{login.sessionId, wire::workConnProof(kToken, nonce, login.sessionId)});
    const std::array<std::uint8_t, 7> unknownFrame{0x7f, 0, 0, 0, 1, 0, 0};
    carrier.send(unknownFrame);
    EXPECT_FALSE(carrier.read()) << "the server drops a carrier that breaks the protocol";
  }
  auto ask = control.read();  // the third broken carrier has been handled and logged
  ASSERT_TRUE(ask && std::holds_alternative<wire::ReqWorkConn>(*ask));

  const std::string log = captured.text();
  EXPECT_EQ(occurrences(log, "refused: wrong token"), 1u) << log;
  EXPECT_EQ(occurrences(log, "WARN forward server: login from"), 1u) << log;
  EXPECT_EQ(occurrences(log, "ended (protocol error"), 1u) << log;
  EXPECT_EQ(occurrences(log, "WARN forward server: a carrier of"), 1u) << log;
}

// Users closed because their session holds its cap of streams are said once per run, so that a
// busy app that reaches the cap shows in the log (it was silent).
TEST_F(ForwardEngine, AFullSessionIsWarnedOncePerRun) {
  int remote = freePort();
  Server server = startServer(allowing(remote), {.threads = 1, .streamsPerSession = 1});
  Client client = startClient(clientFor(server, remote), {.threads = 1});
  ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;
  asio::io_context io;
  tcp::socket held(io);
  held.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(remote)});
  setTimeouts(held);
  asio::write(held, asio::buffer("held", 4));
  std::array<char, 4> echo{};
  asio::read(held, asio::buffer(echo));  // the one stream the session may have is open

  CapturedLog captured;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(roundTrip(remote, "refused"), "") << i;
  const std::string log = captured.text();
  EXPECT_EQ(occurrences(log, "is full"), 1u) << log;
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

// At the default level the client says each login and each loss once, and nothing of the ones
// in between; at "error" it says neither.
TEST_F(ForwardEngine, TheClientSaysEachLoginAndLossOnceAtTheDefaultLevel) {
  struct Case {
    const char* level;
    std::size_t lines;  // of each kind, for two logins and the loss between them
    std::size_t losses;
  };
  const Case cases[] = {{"warn", 2, 1}, {"error", 0, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.level);
    const int remote = freePort();
    CapturedLog captured;
    auto server = std::make_unique<Server>(startServer({}));
    const int controlPort = server->boundPort();
    ClientOptions o = clientFor(*server, remote);
    o.logLevel = k.level;
    Client client = startClient(o);
    ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;
    server->close();
    server.reset();
    ASSERT_TRUE(waitUntil([&] { return !client.status().loggedIn; }));
    ServerOptions again;
    again.bindPort = controlPort;
    server = std::make_unique<Server>(startServer(again));
    ASSERT_TRUE(waitUntil([&] { return proxyState(client) == "running"; })) << client.status().lastError;
    client.close();
    server->close();
    const std::string log = captured.text();
    EXPECT_EQ(occurrences(log, "NOTICE forward client: logged in to 127.0.0.1:" + std::to_string(controlPort)), k.lines)
        << log;
    EXPECT_EQ(occurrences(log, "WARN forward client: lost the control connection"), k.losses) << log;
  }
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
