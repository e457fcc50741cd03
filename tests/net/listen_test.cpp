// The socket address of an IP endpoint is made from its parsed address: it must be the one the
// system's own reading of the same text gives, zone and IPv4-mapped forms included.
#include <gtest/gtest.h>

#include <net/if.h>

#include "net/listen.hpp"

namespace tavrin::net {
namespace {

TEST(SocketEndpoint, IsTheAddressTheTextNames) {
  const std::string loopbackIndex = std::to_string(::if_nametoindex("lo"));
  struct Case {
    std::string text;
    std::string expected;  // the address as asio reads it (and prints it), scope id in digits
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"::ffff:127.0.0.1", "127.0.0.1"},  // the IPv4 address, not a v6 socket
      {"::1", "::1"},
      {"::", "::"},
      {"2001:db8::1:0:0:1", "2001:db8::1:0:0:1"},
      {"fe80::1%lo", "fe80::1%" + loopbackIndex},
      {"fe80::1%7", "fe80::1%7"},
      {"fe80::1%nosuch", "fe80::1"},  // a zone that names nothing is scope 0
  };
  for (const Case& c : cases) {
    auto address = parseIP(c.text);
    ASSERT_TRUE(address) << c.text;
    const tcp::endpoint endpoint = socketEndpointOf(IPEndpoint{c.text, *address, 8443});
    EXPECT_EQ(endpoint.port(), 8443) << c.text;
    const asio::ip::address made = endpoint.address();
    std::string shown = made.to_string();
    if (made.is_v6() && made.to_v6().scope_id() != 0) {
      shown = shown.substr(0, shown.find('%')) + "%" + std::to_string(made.to_v6().scope_id());
    }
    EXPECT_EQ(shown, c.expected) << c.text;
    EXPECT_EQ(made.is_v4(), c.expected.find(':') == std::string::npos) << c.text;
  }
}

}  // namespace
}  // namespace tavrin::net
