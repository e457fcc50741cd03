// Which family the entry listens on, and how its addresses split.
#include <gtest/gtest.h>

#include "frontend/address.hpp"

namespace tavrin {
namespace {

TEST(Address, NetworkFor) {
  struct Case {
    const char* address;
    const char* network;
  } cases[] = {
      {"0.0.0.0:443", "tcp4"},        {"127.0.0.1:8443", "tcp4"}, {":443", "tcp4"},
      {"relay.example.com:443", "tcp4"}, {"[::]:443", "tcp6"},    {"[::1]:443", "tcp6"},
      {"[2001:db8::1]:443", "tcp6"},  {"[::ffff:192.0.2.1]:443", "tcp4"},
      {"::1", "tcp4"},                {"443", "tcp4"},            {"", "tcp4"},
  };
  for (const Case& c : cases) EXPECT_EQ(networkFor(c.address), c.network) << c.address;
}

// An empty host or port still counts as a split, so ":443" and "relay.test:" succeed.
TEST(Address, SplitHostPort) {
  struct Case {
    const char* address;
    std::optional<HostPort> split;
  } cases[] = {
      {"127.0.0.1:443", HostPort{"127.0.0.1", "443"}},
      {"[::1]:443", HostPort{"::1", "443"}},
      {":443", HostPort{"", "443"}},
      {"relay.test:", HostPort{"relay.test", ""}},
      {"relay.test", std::nullopt},
      {"::1:443", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1:443", std::nullopt},
      {"a[b]:443", std::nullopt},
  };
  for (const Case& c : cases) {
    auto split = splitHostPort(c.address);
    // ASSERT rather than EXPECT: were only one side empty, the comparisons below would dereference
    // an empty c.split.
    ASSERT_EQ(split.has_value(), c.split.has_value()) << c.address;
    if (split) {
      EXPECT_EQ(split->host, c.split->host) << c.address;
      EXPECT_EQ(split->port, c.split->port) << c.address;
    }
  }
}

}  // namespace
}  // namespace tavrin
