#include <gtest/gtest.h>

#include "share/share_link.hpp"

namespace tavrin {
namespace {

const std::string id = "6f4c9fa2-8898-4483-bab4-45fcff6e8e82";

TEST(ShareLink, TheFormPhoneAppsImport) {
  struct Case {
    std::string name;
    ShareLink link;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a public certificate",
       {"relay.example.net", 443, id, "relay.example.net", "app", std::nullopt},
       "vless://" + id + "@relay.example.net:443?encryption=none&security=tls&sni=relay.example.net&type=tcp#app"},
      {"a private CA is pinned",
       {"203.0.113.9", 8443, id, "proxy.internal", "app", "AB01"},
       "vless://" + id + "@203.0.113.9:8443?encryption=none&security=tls&sni=proxy.internal&type=tcp&pcs=AB01#app"},
      {"an IPv6 host in brackets",
       {"2001:db8::7", 443, id, "relay.example.net", "app", std::nullopt},
       "vless://" + id + "@[2001:db8::7]:443?encryption=none&security=tls&sni=relay.example.net&type=tcp#app"},
      // The fragment is the app's label: a user name with a blank or letters beyond ASCII arrives intact.
      {"a name to encode",
       {"relay.example.net", 443, id, "relay.example.net", "家 phone#1", std::nullopt},
       "vless://" + id + "@relay.example.net:443?encryption=none&security=tls&sni=relay.example.net&type=tcp"
       "#%E5%AE%B6%20phone%231"},
  };
  for (const Case& c : cases) EXPECT_EQ(shareLinkText(c.link), c.text) << c.name;
}

TEST(ShareLink, PercentEncodingKeepsOnlyTheUnreservedBytes) {
  EXPECT_EQ(percentEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percentEncode("a&b=c?d/e f%"), "a%26b%3Dc%3Fd%2Fe%20f%25");
  EXPECT_EQ(percentEncode(std::string("\x00\xff", 2)), "%00%FF");
}

}  // namespace
}  // namespace tavrin
