// GET /api/traffic through a real server: the guards of every signed-in read, and the reading's
// shape, with engines of this process and without.
#include <gtest/gtest.h>

#include "core/checks.hpp"
#include "core/doc_path.hpp"
#include "manager/manager_fixture.hpp"
#include "runtime/relay_plan.hpp"
#include "runtime/runtime.hpp"
#include "store/store_helpers.hpp"
#include "support/paired_bundle.hpp"

namespace tavrin {
namespace {

using test::Answer;
using test::Call;

using test::with;

TEST(ManagerTraffic, TheReadIsGuardedLikeStatus) {
  test::ManagerSide side;
  test::SignedIn session = side.signIn();
  struct Case {
    std::string name;
    Call call;
    int status;
    std::string code;
  };
  const std::vector<Case> cases{
      {"signed out", side.get("/api/traffic"), 401, "authenticationRequired"},
      {"a foreign Origin", with(side.get("/api/traffic", &session), {{"Origin", "http://evil.example"}}), 403,
       "originDenied"},
      {"a cross-site fetch", with(side.get("/api/traffic", &session), {{"Sec-Fetch-Site", "cross-site"}}), 403,
       "originDenied"},
      {"with a query", side.get("/api/traffic?x=1", &session), 404, "notFound"},
      {"a POST", side.post("/api/traffic", json::Object{}, &session), 404, "notFound"},
      {"signed in", side.get("/api/traffic", &session), 200, ""},
  };
  for (const Case& c : cases) {
    Answer answer = side.send(c.call);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_EQ(answer.code(), c.code) << c.name;
  }
  // No engines behind the manager: nothing runs, nothing is counted.
  EXPECT_EQ(side.send(side.get("/api/traffic", &session)).json(),
            test::parseJSON(R"({"since":null,"users":[],"services":[],)"
                            R"("tunnel":{"state":"inactive","since":null,"from":null,"error":null,"relayError":null}})"));
}

// The connector's tunnel while it cannot reach the relay: the reason as a code, the relay's
// address and the detail as the page fills them in, the same in either language.
TEST(ManagerTraffic, TheTunnelsRelayErrorIsACodeWithItsAddressAndDetail) {
  using Step = TrafficReading::RelayFault::Step;
  struct Case {
    std::string name;
    std::optional<TrafficReading::RelayFault> fault;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"none", std::nullopt, "null"},
      {"refused", TrafficReading::RelayFault{Step::refused, "203.0.113.7:443", ""},
       R"({"code":"refused","address":"203.0.113.7:443","detail":""})"},
      {"timeout", TrafficReading::RelayFault{Step::timeout, "relay.example.net:443", ""},
       R"({"code":"timeout","address":"relay.example.net:443","detail":""})"},
      {"unreachable", TrafficReading::RelayFault{Step::unreachable, "relay.example.net:443", "Host not found"},
       R"({"code":"unreachable","address":"relay.example.net:443","detail":"Host not found"})"},
      {"tls", TrafficReading::RelayFault{Step::tls, "[2001:db8::1]:8443", "certificate verify failed (SSL routines)"},
       R"j({"code":"tls","address":"[2001:db8::1]:8443","detail":"certificate verify failed (SSL routines)"})j"},
      {"closed", TrafficReading::RelayFault{Step::closed, "203.0.113.7:443", ""},
       R"({"code":"closed","address":"203.0.113.7:443","detail":""})"},
  };
  test::ManagerSide side;
  test::SignedIn session = side.signIn();
  for (const Case& c : cases) {
    TrafficReading reading;
    reading.tunnel.state = TrafficReading::TunnelState::offline;
    reading.tunnel.error = "SOCKS5 proxy refused the connection to 127.0.0.1:7000 (reply 5: connection refused)";
    reading.tunnel.relayFault = c.fault;
    side.server().handler().setTrafficSource([reading] { return reading; });
    for (const char* language : {"en", "zh-CN"}) {
      Answer answer = side.send(with(side.get("/api/traffic", &session), {{"Accept-Language", language}}));
      ASSERT_EQ(answer.status, 200) << c.name << ": " << answer.body;
      const json::Value body = answer.json();
      const json::Value* tunnel = body.find("tunnel");
      ASSERT_NE(tunnel, nullptr) << answer.body;
      EXPECT_EQ(*tunnel->find("relayError"), test::parseJSON(c.expected)) << c.name << ", " << language;
      EXPECT_EQ(*tunnel->find("error"), json::Value(*reading.tunnel.error)) << c.name;
    }
  }
}

TEST(ManagerTraffic, ARelayShowsItsUsersInTheDocumentsOrder) {
  test::TempDir temp;
  test::PairedBundle bundle = test::pairInto(temp.path());
  test::ManagerSide side{test::ManagerSetup{.dir = bundle.relayDir}};
  Runtime runtime(Role::relay);
  side.server().handler().setTrafficSource([&runtime] { return runtime.traffic(); });
  test::SignedIn session = side.signIn();

  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(runtime.Restart({}, test::relayPlan(side.store(), test::freeRelayPorts())));
  Answer answer = side.send(side.get("/api/traffic", &session));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json::Value reading = answer.json();
  ASSERT_NE(reading.find("since"), nullptr);
  const std::optional<std::int64_t> since = intValue(reading.find("since"));
  ASSERT_TRUE(since) << answer.body;
  EXPECT_GE(*since, before);

  // One row per VLESS user of the document, as the document lists them, none counted yet.
  const json::Value document(side.store().revisions().load().value());
  std::string expected;
  for (const json::Value& user : *at(&document, {"singBox", "inbound", "users"})->array()) {
    expected += std::string(expected.empty() ? "[" : ",") + R"({"name":")" + *user.find("name")->string() +
                R"(","up":0,"down":0,"open":0,"total":0,"refused":0})";
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(*reading.find("users"), test::parseJSON(expected + "]")) << answer.body;
  EXPECT_EQ(*reading.find("services"), json::Value(json::Array{}));
  // No connector has logged in to the relay's forwarding server.
  EXPECT_EQ(*reading.find("tunnel"), test::parseJSON(R"({"state":"offline","since":null,"from":null,"error":null,"relayError":null})"));

  // Stopped: the counts go with the engines.
  ASSERT_TRUE(runtime.Stop());
  EXPECT_EQ(side.send(side.get("/api/traffic", &session)).json(),
            test::parseJSON(R"({"since":null,"users":[],"services":[],)"
                            R"("tunnel":{"state":"inactive","since":null,"from":null,"error":null,"relayError":null}})"));
}

}  // namespace
}  // namespace tavrin
