// The engine on several reactors at once: the whole VLESS-over-TLS chain (connector and relay,
// four reactors each) carries many concurrent connections, each on whichever reactor took it,
// with every byte intact. Under the sanitizer build a reactor reaching into another's state (a
// buffer, a session, a TLS record) shows as a use after free or a corrupted echo.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engines/proxy/documents.hpp"
#include "engines/proxy/harness.hpp"
#include "support/test_certs.hpp"

namespace tavrin::proxy {
namespace {

std::unique_ptr<Engine> startOnReactors(const std::string& document, unsigned reactors) {
  auto options = readOptions(document);
  EXPECT_TRUE(options) << options.error().text();
  if (!options) return nullptr;
  options->threads = reactors;
  auto engine = Engine::create(std::move(*options));
  EXPECT_TRUE(engine) << engine.error().text();
  if (!engine || !(*engine)->start()) return nullptr;
  return std::move(*engine);
}

TEST(ProxyReactors, ManyConcurrentConnectionsOnFourReactorsEachKeepTheirBytes) {
  test::EchoServer echo;
  auto relay = startOnReactors(test::relayDocument(test::testCerts().serverCert, test::testCerts().serverKey, 0,
                                                   R"({"action":"route","outbound":"direct"})"),
                               4);
  ASSERT_TRUE(relay);
  auto connector = startOnReactors(test::connectorDocument(0, *relay->boundPort("proxy"), test::kAliceId, test::testCerts().caPem), 4);
  ASSERT_TRUE(connector);
  const int socksPort = *connector->boundPort("socks");

  constexpr int kClients = 48;
  constexpr int kRounds = 4;
  std::atomic<int> intact{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      test::TcpClient client(socksPort, 10);
      if (client.socksConnect("127.0.0.1", echo.port()) != 0) return;
      for (int r = 0; r < kRounds; ++r) {
        // Different sizes per client and round: some fit one record, some span several.
        const std::string message(1 + (c * 977 + r * 7919) % 40000, static_cast<char>('a' + (c + r) % 26));
        if (!client.send(message) || client.read(message.size()) != message) return;
      }
      ++intact;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(intact.load(), kClients);
  connector->close();
  relay->close();
}

}  // namespace
}  // namespace tavrin::proxy
