// The public entry on 127.0.0.1 in front of a stand-in for the proxy engine's inbound, with a
// manager-side listener, for the entry's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "frontend/frontend.hpp"
#include "frontend/tls_peer.hpp"
#include "support/loopback.hpp"

namespace tavrin {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kProxyName = "relay.bücher.test";

inline std::string helloFor(const std::string& serverName) {
  auto client = test::TlsPeer::client(serverName);
  client.start();
  return client.output();
}

// Whether the peer ends the connection without sending anything.
inline bool closedSilently(test::TcpClient& client) {
  bool ended = false;
  std::string got = client.readToEnd(&ended);
  return ended && got.empty();
}

class FrontendTest : public ::testing::Test {
 protected:
  // The entry on 127.0.0.1, with the fake proxy inbound `proxy` as its target.
  void start(bool withManager = true, Clock::duration helloDeadline = Frontend::kHelloDeadline) {
    target = {parseIPEndpoint("127.0.0.1:" + std::to_string(proxy.port())), kProxyName, true, {}};  // a proxy elsewhere: dialled
    if (withManager) manager = std::make_shared<ConnListener>(threads.io().get_executor(), "127.0.0.1:443");
    auto made = NewFrontend(threads.io().get_executor(), "127.0.0.1:0", manager, [this] {
      std::lock_guard lock(targetMu);
      return target;
    });
    ASSERT_TRUE(made.has_value()) << made.error().text();
    entry = *made;
    entry->helloDeadline = helloDeadline;
    served = asio::co_spawn(threads.io(), entry->Serve(), asio::use_future);
    port = entry->localEndpoint().port();
  }

  void TearDown() override {
    if (entry) {
      entry->Close();
      EXPECT_EQ(served.wait_for(5s), std::future_status::ready);
    }
    if (manager) manager->close();
  }

  // The next connection the manager is handed, waiting at most `wait`.
  std::optional<HandedConnection> managerAccept(std::chrono::milliseconds wait = 5s) {
    auto accepted = asio::co_spawn(threads.io(), manager->accept(), asio::use_future);
    if (accepted.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return accepted.get();
  }

  void setRunning(bool running) {
    std::lock_guard lock(targetMu);
    target.running = running;
  }

  test::IoThreads threads{2};
  test::TcpListener proxy;  // stands in for the proxy engine's inbound
  std::mutex targetMu;
  ProxyTarget target;
  std::shared_ptr<ConnListener> manager;
  std::shared_ptr<Frontend> entry;
  std::future<Result<void>> served;
  int port = 0;
};

}  // namespace tavrin
