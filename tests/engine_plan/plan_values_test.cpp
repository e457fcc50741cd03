// The values the runtime and the public entry take from a plan come from its engine options.
#include "engine_plan/plan_values.hpp"

#include <gtest/gtest.h>

#include "engine_plan/engine_options.hpp"

namespace tavrin {
namespace {

// Sets only the engine options and leaves the document texts empty, so a value found in this plan
// can have come from nowhere else.
Plan planWith(proxy::InboundOptions inbound) {
  auto engines = std::make_shared<EngineOptions>();
  engines->proxy.inbounds.push_back(std::move(inbound));
  Plan plan;
  plan.engines = std::move(engines);
  return plan;
}

proxy::VlessInboundOptions vless(std::string listen, std::uint16_t port) {
  proxy::VlessInboundOptions inbound;
  inbound.listen = std::move(listen);
  inbound.listenPort = port;
  inbound.tls.serverName = "relay.example.com";
  return inbound;
}

TEST(PlanValues, ComeFromTheInboundOfTheSide) {
  struct Case {
    const char* what;
    Plan plan;
    // An empty string or port 0 stands for a value the plan does not have. The relay rows expect
    // no SOCKS port, and the connector row expects only that.
    std::string proxyAddress, serverName;
    std::uint16_t socksPort;
  };
  proxy::SocksInboundOptions socks;
  socks.listen = "127.0.0.1";
  socks.listenPort = 1080;
  const Case cases[] = {
      {"relay on IPv4", planWith(vless("127.0.0.1", 8443)), "127.0.0.1:8443", "relay.example.com", 0},
      {"relay on IPv6", planWith(vless("::1", 443)), "[::1]:443", "relay.example.com", 0},
      {"connector", planWith(socks), "", "", 1080},
      {"no options", Plan{}, "", "", 0},
  };
  for (const Case& c : cases) {
    auto address = proxyAddress(c.plan);
    // A missing address is compared as an empty string. A present one is joined with its port,
    // with brackets around IPv6: "::1" and 443 give "[::1]:443".
    EXPECT_EQ(address ? joinHostPort(*address) : "", c.proxyAddress) << c.what;
    EXPECT_EQ(serverName(c.plan), c.serverName) << c.what;
    EXPECT_EQ(socksPort(c.plan), c.socksPort) << c.what;
  }
}

}  // namespace
}  // namespace tavrin
