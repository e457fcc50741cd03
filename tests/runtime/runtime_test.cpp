#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <variant>

#include <boost/asio/io_context.hpp>

#include "engine_plan/engine_options.hpp"
#include "engine_plan/open_store.hpp"
#include "runtime/relay_plan.hpp"
#include "runtime/socks_probe.hpp"
#include "store/store_helpers.hpp"
#include "support/loopback.hpp"
#include "support/paired_bundle.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

using States = ComponentStates;

struct Recorded {
  std::mutex mu;
  std::vector<std::pair<std::string, States>> changes;  // revision as JSON text, states
};

void record(Runtime& runtime, Recorded& recorded) {
  runtime.setOnChange([&recorded](const json::Value& revision, const States& states) {
    std::lock_guard lock(recorded.mu);
    recorded.changes.emplace_back(encodeCompact(revision, false).value(), states);
  });
}

bool listening(int port) { return test::TcpClient(port).connected(); }

// A connected socket of this process, as the public entry holds one it accepted.
boost::asio::ip::tcp::socket connectedSocket(boost::asio::io_context& io, const test::TcpListener& listener) {
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(listener.port())});
  return socket;
}

// The plan with its engine options edited; the options a plan was made with are shared, so the
// edit works on a copy.
Plan withEngines(Plan plan, const std::function<void(EngineOptions&)>& edit) {
  auto engines = std::make_shared<EngineOptions>(*plan.engines);
  edit(*engines);
  plan.engines = std::move(engines);
  return plan;
}

Plan withProxyPort(const Plan& plan, int port) {
  return withEngines(plan, [port](EngineOptions& e) {
    std::visit([port](auto& inbound) { inbound.listenPort = static_cast<std::uint16_t>(port); }, e.proxy.inbounds[0]);
  });
}

forward::ServerConfig withControlPort(forward::ServerConfig config, int port) {
  config.bindPort = port;
  return config;
}

// A relay plan on free loopback ports and a runtime whose every change is recorded.
class RelayRuntime : public ::testing::Test {
 protected:
  test::TempDir temp;
  std::unique_ptr<Store> store = test::openTestStore(temp, "relay");
  const test::RelayPorts ports = test::freeRelayPorts();
  Plan plan = test::relayPlan(*store, ports);
  Recorded recorded;
  Runtime runtime{Role::relay};
  RelayRuntime() { record(runtime, recorded); }
};

TEST_F(RelayRuntime, RunsTheEnginesUntilStopped) {
  EXPECT_EQ(runtime.Components(), (States{{Component::proxy, "inactive"}, {Component::forwardServer, "inactive"}}));
  EXPECT_EQ(runtime.componentsNow(), (States{{Component::proxy, "inactive"}, {Component::forwardServer, "inactive"}}));

  ASSERT_TRUE(runtime.Restart({}, plan));
  const States active{{Component::proxy, "active"}, {Component::forwardServer, "active"}};
  EXPECT_EQ(runtime.Components(), active);
  EXPECT_EQ(runtime.componentsNow(), active);
  auto target = runtime.proxyTarget();
  ASSERT_TRUE(target.address);
  EXPECT_EQ(joinHostPort(*target.address), "127.0.0.1:" + std::to_string(ports.proxy));
  EXPECT_EQ(target.serverName, "relay.example.com");
  EXPECT_TRUE(target.running);
  ASSERT_TRUE(target.adopt) << "the proxy engine runs in this process: the entry hands connections over";
  EXPECT_TRUE(listening(ports.proxy));
  EXPECT_TRUE(listening(ports.control));

  // The same plan again changes nothing: the engine the target named runs on.
  ASSERT_TRUE(runtime.Restart({}, plan));
  boost::asio::io_context io;
  test::TcpListener peer;
  EXPECT_TRUE(target.adopt(connectedSocket(io, peer), ""));

  // A start after a stop must find the ports released by the stop. A hand-over through the target
  // of before goes nowhere: the engine it named is closed.
  ASSERT_TRUE(runtime.Stop());
  ASSERT_TRUE(runtime.Restart({}, plan));
  EXPECT_TRUE(listening(ports.control));
  EXPECT_FALSE(target.adopt(connectedSocket(io, peer), ""));
  EXPECT_TRUE(runtime.proxyTarget().adopt(connectedSocket(io, peer), ""));

  ASSERT_TRUE(runtime.Stop());
  const States inactive{{Component::proxy, "inactive"}, {Component::forwardServer, "inactive"}};
  EXPECT_EQ(runtime.Components(), inactive);
  EXPECT_EQ(runtime.componentsNow(), inactive);
  EXPECT_FALSE(runtime.proxyTarget().running);
  EXPECT_FALSE(runtime.proxyTarget().adopt);
  EXPECT_FALSE(listening(ports.proxy));
  EXPECT_FALSE(listening(ports.control));

  std::lock_guard lock(recorded.mu);
  ASSERT_EQ(recorded.changes.size(), 5u);
  EXPECT_EQ(recorded.changes[0], std::make_pair(std::string("0"), active));
  EXPECT_EQ(recorded.changes[1], std::make_pair(std::string("0"), active));
  EXPECT_EQ(recorded.changes[2], std::make_pair(std::string("null"), inactive));
  EXPECT_EQ(recorded.changes[3], std::make_pair(std::string("0"), active));
  EXPECT_EQ(recorded.changes[4], std::make_pair(std::string("null"), inactive));
}

TEST_F(RelayRuntime, AFailedStartLeavesNothingRunning) {

  {
    // The proxy engine's port is taken: the engine cannot start, so nothing else may.
    test::EchoServer occupant;
    Plan blocked = withProxyPort(plan, occupant.port());
    const auto began = std::chrono::steady_clock::now();
    auto started = runtime.Restart({}, blocked);
    EXPECT_LT(std::chrono::steady_clock::now() - began, blocked.retry);  // one attempt, no pause
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().text().starts_with("sing-box: ")) << started.error().text();
    EXPECT_EQ(runtime.Components(), (States{{Component::proxy, "failed"}, {Component::forwardServer, "failed"}}));
    EXPECT_EQ(runtime.componentsNow(), (States{{Component::proxy, "failed"}, {Component::forwardServer, "failed"}}));
    EXPECT_FALSE(runtime.proxyTarget().running);
    EXPECT_FALSE(listening(ports.control));
  }
  {
    // The forwarding server's port is taken: the proxy engine that did start is torn down again.
    test::EchoServer occupant;
    Plan clash = withEngines(plan, [&](EngineOptions& e) { e.server = withControlPort(*e.server, occupant.port()); });
    auto started = runtime.Restart({}, clash);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().text().starts_with("frps: ")) << started.error().text();
    EXPECT_FALSE(listening(ports.proxy));
  }
  std::lock_guard lock(recorded.mu);
  ASSERT_EQ(recorded.changes.size(), 2u);
  EXPECT_EQ(recorded.changes[1].first, "null");
}

// The engines are built from the options the plan was made with; its document text is for
// render alone and is never read again.
TEST_F(RelayRuntime, StartsFromTheOptionsNotTheDocumentText) {
  Plan textless = plan;
  textless.singBox = "{broken";
  textless.frp = "{broken";
  auto started = runtime.Restart({}, textless);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_TRUE(listening(ports.proxy));
  EXPECT_TRUE(listening(ports.control));
  ASSERT_TRUE(runtime.Stop());
}

TEST(Runtime, StartsEveryExtraForwardingServer) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "relay");
  const auto ports = test::freeRelayPorts();
  Plan plan = test::relayPlan(*store, ports);
  const int second = test::freePort();
  plan = withEngines(plan, [&](EngineOptions& e) { e.frpServers = {*e.server, withControlPort(*e.server, second)}; });

  Runtime runtime(Role::relay);
  ASSERT_TRUE(runtime.Restart({}, plan));
  EXPECT_TRUE(listening(ports.control));
  EXPECT_TRUE(listening(second));
  ASSERT_TRUE(runtime.Stop());
  EXPECT_FALSE(listening(ports.control));
  EXPECT_FALSE(listening(second));
}

TEST(Runtime, TheConnectorTriesItsProxyEngineThreeTimes) {
  test::TempDir temp;
  auto bundle = test::pairInto(temp.path());
  auto store = NewStore(bundle.connectorDir, "connector").value();
  Plan plan = store->plan(json::Value(store->revisions().load().value()), store->secrets().values().value()).value();
  test::EchoServer occupant;  // holds the SOCKS port, so every attempt fails
  plan = withProxyPort(plan, occupant.port());
  plan.retry = std::chrono::milliseconds(300);

  Runtime runtime(Role::connector);
  const auto began = std::chrono::steady_clock::now();
  auto started = runtime.Restart({}, plan);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().text().starts_with("sing-box: ")) << started.error().text();
  EXPECT_GE(took, 2 * plan.retry);  // two pauses: three attempts
  EXPECT_EQ(runtime.Components(), (States{{Component::proxy, "failed"}, {Component::forwardClient, "failed"}}));
  EXPECT_EQ(occupant.accepted(), 0);  // no forwarding client ever looked for its SOCKS entry
}

TEST(WaitSOCKS, NeedsAnEntryThatAcceptsNoAuthentication) {
  // Nothing listens, or the listener answers the greeting with something else (an echo
  // repeats "05 01"): both are refused with the same text.
  test::EchoServer echo;
  for (int port : {test::freePort(), echo.port()}) {
    auto waited = waitSOCKS(static_cast<std::uint16_t>(port), 2);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().text(), "sing-box SOCKS entry is unavailable; refusing direct frpc fallback");
  }
}

}  // namespace
}  // namespace tavrin
