#include "engines/forward/engine_fixture.hpp"

namespace tavrin::forward::test {

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check, so a condition that came true during the final sleep still counts, and a zero
  // limit still tests it once.
  return condition();
}

// Port 7000, for example, becomes [{"single":7000}], which serverConfig puts into its document as
// it stands.
ServerOptions allowing(int port) {
  ServerOptions o;
  o.allowPorts = "[{\"single\":" + std::to_string(port) + "}]";
  return o;
}

// Option values go into the JSON without escaping, so they must not hold quotes or backslashes. An
// empty allowPorts leaves the key out altogether.
ServerConfig serverConfig(const ServerOptions& o) {
  std::string doc = R"({"bindAddr":"127.0.0.1","bindPort":7000,"proxyBindAddr":"127.0.0.1","auth":{"method":"token","token":")" + o.token +
                    R"(","additionalScopes":["HeartBeats","NewWorkConns"]},"transport":{"tls":{"force":true,"certFile":")" +
                    testCerts().serverCert + R"(","keyFile":")" + testCerts().serverKey + R"("}},)" +
                    (o.allowPorts.empty() ? "" : R"("allowPorts":)" + o.allowPorts + ",") +
                    R"("log":{"to":"console","level":")" + o.logLevel + R"("}})";
  auto c = readServerConfig(doc);
  EXPECT_TRUE(c) << c.error().text();
  if (!c) return {};
  // Documents always name a port; tests let the system pick one.
  c->bindPort = o.bindPort;
  // With 0 the port is known only from boundPort() after the start; a restart test passes the
  // earlier port to get it back.
  return *c;
}

// Writes a single proxy named "echo"; the health check, when asked for, runs every second.
ClientDocument clientConfig(const ClientOptions& o) {
  std::string doc = R"({"serverAddr":"127.0.0.1","serverPort":)" + std::to_string(o.serverPort) +
                    R"(,"loginFailExit":)" + (o.loginFailExit ? "true" : "false") + R"(,"user":")" + o.user +
                    R"(","auth":{"method":"token","token":")" + o.token +
                    R"(","additionalScopes":["HeartBeats","NewWorkConns"]},"transport":{"protocol":"tcp","proxyURL":"socks5://127.0.0.1:)" +
                    std::to_string(o.socksPort) + R"(","tls":{"enable":true,"serverName":")" + o.serverName +
                    R"(","trustedCaFile":")" + o.caFile + R"("}},"log":{"to":"console","level":")" + o.logLevel +
                    R"("},"proxies":[)" +
                    R"({"name":"echo","type":"tcp","localIP":"127.0.0.1","localPort":)" + std::to_string(o.localPort) +
                    R"(,"remotePort":)" + std::to_string(o.remotePort) +
                    (o.healthCheck ? R"(,"healthCheck":{"type":"tcp","intervalSeconds":1})" : "") + "}]}";
  auto c = readClientConfig(doc);
  EXPECT_TRUE(c) << c.error().text();
  if (!c) return {};
  return *c;
}

// Bytes depend only on their index, so equal sizes give equal payloads: 0, 131, 11 (262 % 251) and
// so on.
std::string bulk(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 251);
  return s;
}

// The guard keeps run() from returning while the context has no work.
ForwardEngine::ForwardEngine() : guard_(io_.get_executor()) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

ForwardEngine::~ForwardEngine() {
  guard_.reset();
  io_.stop();
  // Threads must be joined before the members they use are destroyed.
  for (auto& t : threads_) t.join();
}

Server ForwardEngine::startServer(const ServerOptions& o, EngineSettings settings) {
  // Streams need both flags: a test can turn them off through its settings, but not on when
  // streams_ is false.
  settings.streams = settings.streams && streams_;
  auto server = Server::create(serverConfig(o), settings);
  EXPECT_TRUE(server) << server.error().text();
  auto started = server->start();
  EXPECT_TRUE(started) << started.error().text();
  return std::move(*server);
}

Client ForwardEngine::startClient(const ClientOptions& o, EngineSettings settings) {
  settings.streams = settings.streams && streams_;
  auto doc = clientConfig(o);
  auto client = Client::create(doc.config, doc.proxies, settings);
  EXPECT_TRUE(client) << client.error().text();
  client->start();
  return std::move(*client);
}

ClientOptions ForwardEngine::clientFor(const Server& server, int remotePort) {
  ClientOptions o;
  o.serverPort = server.boundPort();
  o.socksPort = socks_.port();
  o.localPort = echo_.port();
  o.remotePort = remotePort;
  return o;
}

// The parameter becomes streams_ in the fixture's constructor, so each test runs once per mode.
INSTANTIATE_TEST_SUITE_P(Carried, ForwardEngineBothWays, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AsStreams" : "OneWorkConnectionEach";
                         });

// Looks at the first proxy only, enough for clientConfig's documents; an empty string means none
// is listed yet.
std::string ForwardEngine::proxyState(const Client& client) {
  auto s = client.status();
  return s.proxies.empty() ? "" : s.proxies[0].state;
}

}  // namespace tavrin::forward::test
