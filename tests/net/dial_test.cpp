// The dial with a timeout: to an address as it is, to a name through the resolver, and nothing
// for a closed port or text that names no host and port (on loopback only).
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
  const std::string open = std::to_string(listener.port());
  const std::string closed = std::to_string(test::freePort());
  struct Case {
    std::string address;
    bool connects;
  } cases[] = {
      {"127.0.0.1:" + open, true},  {"[::ffff:127.0.0.1]:" + open, true}, {"localhost:" + open, true},
      {"127.0.0.1:" + closed, false}, {"127.0.0.1", false},                {"127.0.0.1:http", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connects([&] { return dial(std::string_view(c.address), 2s); }), c.connects) << c.address;
  }
  const auto port = static_cast<std::uint16_t>(listener.port());
  EXPECT_TRUE(connects([&] { return dial("127.0.0.1", port, 2s); }));
}

}  // namespace
}  // namespace tavrin::net
