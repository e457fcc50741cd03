// A few sources that take turns at a full door (each always over its share, every connection
// reopened within 2 ms of its close) push out only each other's connections: a client from
// elsewhere whose header or TLS handshake takes its time, and whose connection rests between
// requests, is served on its one connection all through, at the manager and at the metrics
// listener alike.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ip.hpp"
#include "engine_plan/open_store.hpp"
#include "manager/manager_fixture.hpp"
#include "manager/metrics/metrics_server.hpp"
#include "support/flood.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Three requests on one connection, each header sent in two parts 150 ms apart and each a
// 150 ms rest after the last; how many were answered 200 before the connection ended.
int answeredOnOneConnection(int port, const std::string& target) {
  test::TcpClient client(port);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (int i = 0; i < 3; ++i) {
    if (!client.send("GET " + target + " HTTP/1.1\r\n")) break;
    std::this_thread::sleep_for(150ms);
    if (!client.send(host + (i == 2 ? "Connection: close\r\n\r\n" : "\r\n"))) break;
    std::this_thread::sleep_for(150ms);
  }
  const std::string answers = client.readToEnd();
  int answered = 0;
  for (auto at = answers.find("HTTP/1.1 200 "); at != std::string::npos; at = answers.find("HTTP/1.1 200 ", at + 1)) {
    ++answered;
  }
  return answered;
}

// The same over TLS, whose first request comes 150 ms after the handshake (as a browser's
// preconnected one does), each later one after a rest as long.
int answeredOverTLS(int port) {
  test::HttpClient client(port, true);
  int answered = 0;
  for (int i = 0; i < 3 && client.connected(); ++i) {
    std::this_thread::sleep_for(150ms);
    if (client.send(test::Call{"GET", "/", {}, std::nullopt}).status == 200) ++answered;
  }
  return answered;
}

enum class Door { manager, https, metrics };

TEST(TakingTurns, AFewSourcesTakingTurnsPushOutOnlyEachOther) {
  struct Case {
    const char* what;
    Door door;
    int sources;
  };
  const Case cases[] = {
      {"two sources at the manager", Door::manager, 2},
      {"eight sources at the manager", Door::manager, 8},
      {"two sources at the manager over TLS", Door::https, 2},
      {"eight sources at the manager over TLS", Door::https, 8},
      {"two sources at the metrics listener", Door::metrics, 2},
      {"eight sources at the metrics listener", Door::metrics, 8},
  };
  constexpr int kClients = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir temp;
    std::unique_ptr<Store> store = NewStore(temp / "state", "relay").value();
    test::ManagerSetup setup{.dir = store->dir().path};
    if (c.door == Door::https) setup.management = test::httpsManagement(*store);
    test::ManagerSide side(setup);
    std::unique_ptr<MetricsServer> metrics;
    int port = side.port();
    std::string target = "/";
    if (c.door == Door::metrics) {
      metrics = MetricsServer::start(side.io().get_executor(), IPEndpoint{"127.0.0.1", *parseIP("127.0.0.1"), 0},
                                     [] { return std::string("up 1\n"); })
                    .value();
      port = metrics->port();
      target = "/metrics";
    }
    // Each source keeps more connections than its share open, so it always has one knocking;
    // none of them ever finishes its header (or its TLS handshake).
    const std::string opening = c.door == Door::https ? test::clientHelloFor("manager.example")
                                                      : "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                            std::to_string(port) + "\r\n";
    std::vector<std::unique_ptr<test::Flood>> floods;
    for (int s = 0; s < c.sources; ++s) {
      floods.push_back(std::make_unique<test::Flood>("127.0.0." + std::to_string(2 + s), port, 20, opening, 500));
    }
    std::this_thread::sleep_for(300ms);  // the door is full before the client comes
    for (int i = 0; i < kClients; ++i) {
      EXPECT_EQ(c.door == Door::https ? answeredOverTLS(port) : answeredOnOneConnection(port, target), 3)
          << "client " << i;
    }
    long opened = 0;
    for (const auto& flood : floods) opened += flood->opened();
    EXPECT_GT(opened, 20L * c.sources);  // the sources did take turns
  }
}

}  // namespace
}  // namespace tavrin
