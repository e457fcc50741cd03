// The dial with a timeout: to an address as it is, to a name through the resolver, to a parsed
// endpoint, and nothing for a closed port (on loopback only).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "net/dial.hpp"
#include "support/loopback.hpp"

namespace tavrin::net {
namespace {

using namespace std::chrono_literals;

// Whether the dial gives a connected socket, run to its end on an io_context of its own.
bool connects(const std::function<Task<std::optional<tcp::socket>>()>& make) {
  asio::io_context io;
  bool connected = false;
  asio::co_spawn(io, [&]() -> Task<void> { connected = (co_await make()).has_value(); }, asio::detached);
  io.run_for(5s);
  return connected;
}

TEST(Dial, ReachesAListenerAndNothingElse) {
  test::TcpListener listener;
  const auto open = static_cast<std::uint16_t>(listener.port());
  const auto closed = static_cast<std::uint16_t>(test::freePort());
  struct Case {
    std::string host;
    std::uint16_t port;
    bool connects;
  } cases[] = {
      {"127.0.0.1", open, true},
      {"::ffff:127.0.0.1", open, true},
      {"localhost", open, true},
      {"127.0.0.1", closed, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connects([&] { return dial(c.host, c.port, 2s); }), c.connects) << c.host << " " << c.port;
  }
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  EXPECT_TRUE(connects([&] { return dial(tcp::endpoint(loopback, open), 2s); }));
  EXPECT_FALSE(connects([&] { return dial(tcp::endpoint(loopback, closed), 2s); }));
}

}  // namespace
}  // namespace tavrin::net
