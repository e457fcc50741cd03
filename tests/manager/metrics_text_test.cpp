// The metrics text: label values escaped as the format wants, the tunnel's gauge only where there
// is a tunnel, and promtool (Debian's prometheus) finding nothing to fault in either role's text.
#include <gtest/gtest.h>

#include <filesystem>

#include "manager/metrics/metrics_text.hpp"
#include "support/process.hpp"

namespace tavrin {
namespace {

// Builds two readings by hand, one as a relay has it and one as a connector has it, renders each
// with metricsText and looks for whole lines in the result. `holds` adds the line break to what it
// looks for, so an expected value of 2 does not match 20; the start of the line is left open. The
// same two texts then go to promtool, after the line checks, so those count even where the tool is
// absent.
bool holds(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

TEST(MetricsText, LabelsAreEscapedAndEachRoleLintsClean) {
  TrafficReading relay;
  relay.sinceMs = 1;
  relay.users = {{{.up = 10, .down = 20, .open = 1, .total = 3, .refused = 0}, "app"},
                 {{.up = 1, .down = 2, .open = 0, .total = 1, .refused = 4}, "a \"quoted\" back\\slash\nline"}};
  TrafficReading connector;
  connector.users = {{{.up = 5, .down = 6, .open = 1, .total = 1, .refused = 0}, "socks"}};
  connector.services = {{{.up = 300, .down = 400, .open = 2, .total = 9}, "media", 8096}};
  connector.tunnel.state = TrafficReading::TunnelState::offline;

  const std::string relayText = metricsText(relay, "1.2.3");
  EXPECT_TRUE(holds(relayText, R"(tavrin_proxy_user_bytes_total{user="app",direction="down"} 20)")) << relayText;
  // In the raw literal `\n` is a backslash and an n, so a real line break left in the label fails
  // here.
  EXPECT_TRUE(holds(relayText, R"(tavrin_proxy_user_refused_total{user="a \"quoted\" back\\slash\nline"} 4)")) << relayText;
  EXPECT_TRUE(holds(relayText, R"(tavrin_build_info{version="1.2.3"} 1)"));
  EXPECT_TRUE(holds(relayText, "# TYPE tavrin_tunnel_up gauge"));
  // The leading line break limits the search to lines that begin with the name; the TYPE line does
  // not count as a sample.
  EXPECT_EQ(relayText.find("\ntavrin_tunnel_up "), std::string::npos) << "no tunnel, no sample";

  const std::string connectorText = metricsText(connector, "1.2.3");
  EXPECT_TRUE(holds(connectorText, R"(tavrin_tunnel_service_bytes_total{service="media",direction="up"} 300)"));
  EXPECT_TRUE(holds(connectorText, R"(tavrin_tunnel_service_connections_open{service="media"} 2)"));
  EXPECT_TRUE(holds(connectorText, "tavrin_tunnel_up 0"));

  const std::string promtool = "/usr/bin/promtool";
  if (!std::filesystem::exists(promtool)) GTEST_SKIP() << "Debian's prometheus is not installed";
  for (const std::string& text : {relayText, connectorText}) {
    const test::ProcessResult check = test::runProcess({promtool, "check", "metrics"}, {}, 30, text);
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err << text;
    EXPECT_EQ(check.out + check.err, "") << text;
  }
}

}  // namespace
}  // namespace tavrin
