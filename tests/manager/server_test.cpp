// The socket behaviour of the server: a trickled header is cut off, the connection limit closes
// the surplus at once, a graceful stop lets a request in flight finish, HTTPS speaks TLS 1.2 and
// up, and the public entry's connections are served over TLS with their first bytes replayed.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine_plan/open_store.hpp"
#include "manager/manager_fixture.hpp"
#include "store/store_helpers.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string getRoot(int port) { return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"; }

TEST(ManagerServer, AHeaderTrickledTooSlowlyIsCutOff) {
  test::ManagerSetup setup;
  setup.options.limits.headerTimeout = 1s;
  test::ManagerSide side(setup);
  test::TcpClient client(side.port(), 10);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n"));
  const auto start = Clock::now();
  bool cut = false;
  for (int i = 0; i < 40 && !cut; ++i) {
    std::this_thread::sleep_for(100ms);
    cut = !client.send("X");  // a byte at a time, never finishing the header
  }
  bool ended = false;
  std::string rest = client.readToEnd(&ended);
  EXPECT_TRUE(ended);
  EXPECT_EQ(rest, "");
  EXPECT_LT(Clock::now() - start, 4s);
}

// The status line of the whole answer to `request` on a kept connection ("" when none came).
std::string statusOn(test::TcpClient& client, const std::string& request) {
  if (!client.send(request)) return "";
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    std::string byte = client.read(1);
    if (byte.empty()) return "";
    head += byte;
  }
  const auto at = head.find("Content-Length: ");
  const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
  if (client.read(length).size() != length) return "";
  return head.substr(0, head.find("\r\n"));
}

// 32 connections that have each been served (from two sources, 16 each) fill the listener: a
// 33rd from a third source is closed at once, none of the 32 is taken from its client, and once
// one of them closes a new connection is served.
TEST(ManagerServer, TheThirtyThirdConnectionIsClosedAtOnce) {
  test::ManagerSide side;
  std::vector<std::unique_ptr<test::TcpClient>> open;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 16; ++i) {
      open.push_back(std::make_unique<test::TcpClient>(test::TcpClient::From{source}, side.port()));
      ASSERT_EQ(statusOn(*open.back(), getRoot(side.port())), "HTTP/1.1 200 OK");
    }
  }
  auto surplus = std::make_unique<test::TcpClient>(test::TcpClient::From{"127.0.0.4"}, side.port());
  ASSERT_TRUE(surplus->connected());
  bool ended = false;
  const auto start = Clock::now();
  EXPECT_EQ(surplus->readToEnd(&ended), "");
  EXPECT_TRUE(ended);
  EXPECT_LT(Clock::now() - start, 2s);
  for (auto& kept : open) EXPECT_EQ(statusOn(*kept, getRoot(side.port())), "HTTP/1.1 200 OK");
  // Once one of the 32 closes, a new connection is served.
  open.pop_back();
  std::string answer;
  for (int attempt = 0; attempt < 50 && answer.empty(); ++attempt) {
    test::TcpClient next(side.port(), 2);
    if (next.send(getRoot(side.port()))) answer = next.read(12);
    if (answer.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(answer, "HTTP/1.1 200");
}

// At the limit, a connection the server ends after "Connection: close" has given its place back by
// the time the client sees the end: a client that reconnects at once is served, every time. (The
// other 31 have been served, so no newcomer could take one of theirs instead.)
TEST(ManagerServer, AConnectionEndedByTheServerFreesItsSlotBeforeTheEnd) {
  test::ManagerSide side;
  std::vector<std::unique_ptr<test::TcpClient>> held;
  for (int i = 0; i < 31; ++i) {
    held.push_back(std::make_unique<test::TcpClient>(test::TcpClient::From{i < 16 ? "127.0.0.2" : "127.0.0.3"}, side.port()));
    ASSERT_EQ(statusOn(*held.back(), getRoot(side.port())), "HTTP/1.1 200 OK");
  }
  const std::string closing =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(side.port()) + "\r\nConnection: close\r\n\r\n";
  for (int round = 0; round < 50; ++round) {
    test::TcpClient last(side.port());
    ASSERT_TRUE(last.send(closing)) << round;
    bool ended = false;
    const std::string answer = last.readToEnd(&ended);
    ASSERT_TRUE(ended) << round;
    ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << round;
  }
}

TEST(ManagerServer, AGracefulStopLetsTheRequestInFlightFinish) {
  test::ManagerSide side;
  test::TcpClient idle(side.port());
  ASSERT_TRUE(idle.connected());
  test::TcpClient busy(side.port());
  const std::string body = R"({"password":"wrong"})";
  ASSERT_TRUE(busy.send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(side.port()) + "\r\nOrigin: " +
                        side.origin() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5)));
  std::this_thread::sleep_for(100ms);  // the header is in: the request is in flight
  auto stopped = std::async(std::launch::async, [&] { return side.server().Shutdown(Clock::now() + 5s); });
  bool idleEnded = false;
  EXPECT_EQ(idle.readToEnd(&idleEnded), "");
  EXPECT_TRUE(idleEnded);
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(busy.send(body.substr(5)));
  bool busyEnded = false;
  const std::string answer = busy.readToEnd(&busyEnded);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_TRUE(busyEnded);
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(side.joinServe());
  EXPECT_FALSE(test::TcpClient(side.port(), 1).connected());
}

TEST(ManagerServer, AStopBegunOnAnIoThreadEndsServeAndTheDestructorLetsTheRequestFinish) {
  test::TempDir temp;
  auto store = NewStore(temp / "state", "relay").value();
  test::IoThreads io(2);
  auto made = NewManagerServer(*store, test::onLoopback(*store, store->revisions().load().value().at("management")),
                               io.io().get_executor());
  ASSERT_TRUE(made);
  std::unique_ptr<ManagerServer> server = std::move(*made);
  const int port = static_cast<int>(server->port());
  auto serving = std::async(std::launch::async, [&] { return server->Serve(); });
  test::TcpClient busy(port);
  const std::string body = R"({"password":"wrong"})";
  ASSERT_TRUE(busy.send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nOrigin: http://127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body.substr(0, 5)));
  std::this_thread::sleep_for(100ms);  // the header is in: the request is in flight
  boost::asio::post(io.io(), [&server] { server->BeginShutdown(Clock::now() + 5s); });
  ASSERT_EQ(serving.wait_for(5s), std::future_status::ready);  // the request does not hold Serve
  EXPECT_TRUE(serving.get());
  EXPECT_FALSE(test::TcpClient(port, 1).connected());

  auto destroyed = std::async(std::launch::async, [&server] { server.reset(); });
  EXPECT_EQ(destroyed.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(busy.send(body.substr(5)));
  bool busyEnded = false;
  const std::string answer = busy.readToEnd(&busyEnded);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
  EXPECT_TRUE(busyEnded);
  EXPECT_EQ(destroyed.wait_for(5s), std::future_status::ready);
}

// A TLS client limited to one protocol version; true when the handshake completes.
bool handshakes(int port, int version) {
  boost::asio::io_context io;
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context.native_handle(), version);
  SSL_CTX_set_max_proto_version(context.native_handle(), version);
  SSL_CTX_set_security_level(context.native_handle(), 0);
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io, context);
  boost::system::error_code ec;
  stream.lowest_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (!ec) stream.handshake(boost::asio::ssl::stream_base::client, ec);
  return !ec;
}

// A server of a fresh relay directory over HTTPS from its imported certificate.
struct HTTPSSide {
  test::TempDir temp;
  std::unique_ptr<Store> store = NewStore(temp / "state", "relay").value();
  test::ManagerSide side{test::ManagerSetup{.dir = store->dir().path, .management = test::httpsManagement(*store)}};
};

TEST(ManagerServer, HTTPSFromTheImportedCertificate) {
  HTTPSSide https;
  test::ManagerSide& side = https.side;
  EXPECT_EQ(side.server().scheme(), "https");
  EXPECT_TRUE(handshakes(side.port(), TLS1_2_VERSION));
  EXPECT_TRUE(handshakes(side.port(), TLS1_3_VERSION));
  EXPECT_FALSE(handshakes(side.port(), TLS1_1_VERSION));
  test::Answer page = side.send(side.get("/"));
  EXPECT_EQ(page.status, 200);
  test::Answer login = side.send(side.post("/api/login", json::Object{{"password", side.bootstrapToken()}}));
  EXPECT_TRUE(login.header("set-cookie").ends_with("; Max-Age=1800; Secure")) << login.header("set-cookie");
}

TEST(ManagerServer, AnUnusableCertificateStopsTheStart) {
  test::TempDir temp;
  auto store = NewStore(temp / "state", "relay").value();
  json::Value management = test::httpsManagement(*store);
  *management.find("keyFile") = json::Value("tls/missing.pem");
  test::IoThreads io(1);
  auto server = NewManagerServer(*store, test::onLoopback(*store, management), io.io().get_executor());
  ASSERT_FALSE(server);
  EXPECT_EQ(test::codeOf(server), "invalidCertificate");
  auto plain = NewManagerServer(*store, test::onLoopback(*store, store->revisions().load().value().at("management")),
                                io.io().get_executor());
  ASSERT_TRUE(plain);
  EXPECT_EQ(test::codeOf((*plain)->serveFrontend("192.0.2.1:443")), "httpsRequired");
}

TEST(ManagerServer, ThePublicEntrysConnectionsAreServedWithTheirFirstBytes) {
  HTTPSSide https;
  test::ManagerSide& side = https.side;
  auto listener = side.server().serveFrontend("192.0.2.1:443").value();

  // A stand-in for the public entry: it reads the first bytes of each connection and hands it over.
  namespace asio = boost::asio;
  asio::ip::tcp::acceptor entry(side.io(), {asio::ip::make_address("127.0.0.1"), 0});
  const int entryPort = entry.local_endpoint().port();
  std::promise<bool> delivered;
  asio::co_spawn(
      side.io(),
      [&]() -> asio::awaitable<void> {
        auto socket = co_await entry.async_accept(asio::use_awaitable);
        std::string prefix(5, '\0');
        co_await asio::async_read(socket, asio::buffer(prefix), asio::use_awaitable);
        HandedConnection handed{std::move(socket), prefix};
        const bool taken = co_await listener->deliver(std::move(handed));
        delivered.set_value(taken);
      },
      asio::detached);
  test::Call call = side.get("/");
  call.headers.emplace_back("Host", "127.0.0.1:" + std::to_string(side.port()));
  test::Answer page = test::fetch(entryPort, call, true);
  EXPECT_TRUE(delivered.get_future().get());
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, test::readFile(std::string(TAVRIN_SOURCE_DIR) + "/src/web/index.html"));
}

}  // namespace
}  // namespace tavrin
