// What the end-to-end tests of the forwarding engine share: documents for a server and a client
// on 127.0.0.1, and a fixture that runs both engines on two io threads, with the client always
// going through a SOCKS5 proxy to an echo service. Waits poll a condition with a generous bound,
// so a slow machine only makes a test slower, never wrong.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engines/forward/client.hpp"
#include "engines/forward/loopback_services.hpp"
#include "engines/forward/server.hpp"
#include "support/test_certs.hpp"

namespace tavrin::forward::test {

using tavrin::test::kServerName;
using tavrin::test::testCerts;

inline constexpr const char* kToken = "right-token-for-tests";

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30));

struct ServerOptions {
  std::string token = kToken;
  std::string allowPorts;  // JSON list; empty admits every port
  int bindPort = 0;
  std::string logLevel = "info";
};

ServerOptions allowing(int port);
ServerConfig serverConfig(const ServerOptions& o);

struct ClientOptions {
  int serverPort = 0;
  int socksPort = 0;
  std::string user = "home";
  std::string token = kToken;
  std::string caFile = testCerts().caFile;
  std::string serverName = kServerName;
  bool loginFailExit = false;
  int localPort = 0;
  int remotePort = 0;
  bool healthCheck = false;
  std::string logLevel = "info";
};

ClientDocument clientConfig(const ClientOptions& o);

// n bytes of a pattern that does not repeat within a frame.
std::string bulk(std::size_t n);

class ForwardEngine : public ::testing::Test {
 protected:
  ForwardEngine();
  ~ForwardEngine() override;

  // Both engines carry streams when `streams_` is set and the settings given do not say otherwise.
  Server startServer(const ServerOptions& o, EngineSettings settings = {});
  Client startClient(const ClientOptions& o, EngineSettings settings = {});
  ClientOptions clientFor(const Server& server, int remotePort);
  static std::string proxyState(const Client& client);

  bool streams_ = true;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  SocksTestProxy socks_;
  EchoService echo_;
};

// The same tests with user connections carried as streams and with a work connection each (a peer
// that cannot carry streams).
class ForwardEngineBothWays : public ForwardEngine, public ::testing::WithParamInterface<bool> {
 protected:
  ForwardEngineBothWays() { streams_ = GetParam(); }
};

}  // namespace tavrin::forward::test
