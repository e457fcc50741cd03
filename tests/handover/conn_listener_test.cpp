// The hand-over queue between the public entry and the manager: a delivered connection arrives
// with its prefix, one nobody takes is closed after the wait, and closing ends every waiter.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "handover/conn_listener.hpp"
#include "support/loopback.hpp"

namespace tavrin {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One accepted server-side socket and the client socket that reached it.
struct SocketPair {
  tcp::socket client;
  tcp::socket server;
};

SocketPair connectedPair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(client), std::move(server)};
}

template <class T>
T await(asio::io_context& io, asio::awaitable<T> task) {
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
  return result.get();
}

TEST(ConnListener, DeliveredConnectionArrivesWithItsPrefix) {
  test::IoThreads threads(2);
  auto& io = threads.io();
  ConnListener listener(io.get_executor(), "127.0.0.1:443");
  auto pair = connectedPair(io);

  auto accepted = asio::co_spawn(io, listener.accept(), asio::use_future);
  EXPECT_TRUE(await(io, listener.deliver({std::move(pair.server), "\x16\x03\x01"})));
  auto conn = accepted.get();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->prefix, "\x16\x03\x01");

  // The socket is the live connection: bytes from the client reach it.
  asio::write(pair.client, asio::buffer(std::string("hello")));
  std::string got(5, '\0');
  asio::read(conn->socket, asio::buffer(got));
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(listener.address(), "127.0.0.1:443");
}

TEST(ConnListener, ConnectionNobodyTakesIsClosedAfterTheWait) {
  test::IoThreads threads(2);
  auto& io = threads.io();
  ConnListener listener(io.get_executor(), "127.0.0.1:443");
  auto pair = connectedPair(io);

  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(await(io, listener.deliver({std::move(pair.server), ""}, 200ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

  char byte;
  boost::system::error_code ec;
  pair.client.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(ConnListener, CloseEndsWaitingAcceptAndDeliverAndLaterCalls) {
  test::IoThreads threads(2);
  auto& io = threads.io();
  ConnListener listener(io.get_executor(), "127.0.0.1:443");

  auto waitingAccept = asio::co_spawn(io, listener.accept(), asio::use_future);
  std::this_thread::sleep_for(50ms);
  listener.close();
  listener.close();
  ASSERT_EQ(waitingAccept.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waitingAccept.get().has_value());

  auto pair = connectedPair(io);
  EXPECT_FALSE(await(io, listener.deliver({std::move(pair.server), ""})));
  EXPECT_FALSE(await(io, listener.accept()).has_value());
}

}  // namespace
}  // namespace tavrin
