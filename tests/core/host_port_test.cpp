// The one reading of "host:port", of a port number and of the digits it is written in.
#include <gtest/gtest.h>

#include "core/host_port.hpp"

namespace tavrin {
namespace {

// The digit count is limited as well as the value: "00080" has five digits and reads as 80, while
// the six zeros of "000000" are refused although they amount to 0. The long entry is 1000 times
// 2^32 plus 443, so a sum kept in 32 bits would wrap round and pass as port 443.
TEST(HostPort, PortsAreDigitsUpTo65535) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"443", 443},     {"0", 0},          {"65535", 65535},      {"00080", 80},
      {"65536", {}},    {"99999", {}},     {"4294967296443", {}}, {"000000", {}},
      {"", {}},         {"+80", {}},       {"-0", {}},            {"-1", {}},
      {" 80", {}},      {"80 ", {}},       {"8 0", {}},           {"0x50", {}},
      {"80a", {}},      {"http", {}},      {"８０", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parsePort(c.text), c.port) << '"' << c.text << '"';
}

// The largest value accepted is 2^63 - 1, the top of std::int64_t, and one more is refused instead
// of turning negative. Leading zeros are allowed, so "007" is 7, but a sign, a blank or a hex
// prefix is not.
TEST(HostPort, CountsAreDigitsUpTo2To63) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"0", 0},   {"007", 7},   {"9223372036854775807", 9223372036854775807}, {"9223372036854775808", {}},
      {"", {}},   {"+1", {}},   {"-1", {}},   {" 1", {}},   {"1 ", {}},   {"1a", {}},   {"0x1", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDigits(c.text), c.value) << '"' << c.text << '"';
}

// The range has to be checked before narrowing to 16 bits: 65536 + 443 is 65979, whose low 16 bits
// are 443, and -1 would narrow to 65535.
TEST(HostPort, PortNumbersFromIntegers) {
  EXPECT_EQ(portNumber(0), 0);
  EXPECT_EQ(portNumber(65535), 65535);
  EXPECT_EQ(portNumber(65536), std::nullopt);
  EXPECT_EQ(portNumber(-1), std::nullopt);
  EXPECT_EQ(portNumber(65536 + 443), std::nullopt);  // never wrapped into a small port
}

TEST(HostPort, IPEndpoints) {
  struct Case {
    const char* address;
    bool parses;
    const char* host;
    std::uint16_t port;
    bool v6;
  } cases[] = {
      {"127.0.0.1:8443", true, "127.0.0.1", 8443, false},
      {"0.0.0.0:0", true, "0.0.0.0", 0, false},
      {"[::1]:443", true, "::1", 443, true},
      {"[::ffff:192.0.2.1]:65535", true, "::ffff:192.0.2.1", 65535, true},
      {"[fe80::1%eth0]:80", true, "fe80::1%eth0", 80, true},
      {"127.0.0.1:65536", false, "", 0, false},
      {"127.0.0.1:-1", false, "", 0, false},
      {"127.0.0.1:+443", false, "", 0, false},
      {"127.0.0.1: 443", false, "", 0, false},
      {" 127.0.0.1:443", false, "", 0, false},
      {"127.0.0.1:", false, "", 0, false},
      {":443", false, "", 0, false},               // an empty host is no address
      {"relay.example.com:443", false, "", 0, false},  // names are not resolved here
      {"::1:443", false, "", 0, false},            // IPv6 needs its brackets
      {"[127.0.0.1]:443", true, "127.0.0.1", 443, false},
      {"[::1]", false, "", 0, false},
      {"127.0.0.1", false, "", 0, false},
      {"", false, "", 0, false},
  };
  for (const Case& c : cases) {
    auto endpoint = parseIPEndpoint(c.address);
    ASSERT_EQ(endpoint.has_value(), c.parses) << c.address;
    // The assertion above has already matched the outcome to the table, so an empty endpoint here
    // is an expected refusal with no fields to compare.
    if (!endpoint) continue;
    EXPECT_EQ(endpoint->host, c.host) << c.address;
    EXPECT_EQ(endpoint->port, c.port) << c.address;
    EXPECT_EQ(endpoint->address.v6, c.v6) << c.address;
  }
}

// Joining adds brackets to the hosts that contain colons, so "::" with 443 becomes "[::]:443", and
// splitting takes them off again. An empty host is valid here, unlike in parseIPEndpoint.
TEST(HostPort, JoinedTextSplitsBackToTheSameParts) {
  struct Case {
    const char* host;
    std::uint16_t port;
    const char* text;
  } cases[] = {
      {"127.0.0.1", 0, "127.0.0.1:0"},
      {"::", 443, "[::]:443"},
      {"2001:db8::1", 65535, "[2001:db8::1]:65535"},
      {"relay.test", 80, "relay.test:80"},
      {"", 8080, ":8080"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joinHostPort(c.host, c.port), c.text);
    auto split = splitHostPort(c.text);
    ASSERT_TRUE(split) << c.text;
    EXPECT_EQ(split->host, c.host);
    // splitHostPort hands the port back as text, so it still has to go through parsePort.
    EXPECT_EQ(parsePort(split->port), c.port);
  }
}

}  // namespace
}  // namespace tavrin
