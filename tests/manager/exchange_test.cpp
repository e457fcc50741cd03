// The steps of an HTTP exchange: a header already whole in the buffer is taken without a wait
// (and without telling the connection gate that it waits), a partial one waits for the rest, and
// the answer is written whole on a plain stream (on loopback only).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "manager/http/exchange.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
namespace asio = net::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::tcp;

// A connected pair on loopback: the server's end as the manager holds it.
struct Pair {
  asio::io_context io;
  tcp::socket client{io};
  std::optional<beast::tcp_stream> server;

  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acceptor.local_endpoint());
    server.emplace(acceptor.accept());
    boost::system::error_code ignored;
    server->socket().non_blocking(true, ignored);
  }

  template <class Step>
  void run(Step step) {
    asio::co_spawn(io, std::move(step), asio::detached);
    io.run_for(5s);
  }
};

TEST(Exchange, ReadsAHeaderFromTheBufferFirstAndWaitsOnlyForAPartialOne) {
  const std::string request = "GET /api/status HTTP/1.1\r\nHost: relay.example\r\n\r\n";
  struct Case {
    const char* name;
    std::size_t buffered;  // the bytes of `request` already read into the buffer; the rest arrives
    bool waits;
  } cases[] = {
      {"whole in the buffer", request.size(), false},
      {"partial in the buffer", 20, true},
      {"nothing buffered", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    beast::flat_buffer buffer;
    buffer.commit(asio::buffer_copy(buffer.prepare(c.buffered), asio::buffer(request.data(), c.buffered)));
    asio::write(pair.client, asio::buffer(request.data() + c.buffered, request.size() - c.buffered));
    http::request_parser<http::string_body> parser;
    bool waited = false;
    std::optional<boost::system::error_code> read;
    pair.run([&]() -> net::Task<void> {
      read = co_await exchange::readHeader(*pair.server, buffer, parser, [&] { waited = true; });
    });
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(*read) << read->message();
    EXPECT_EQ(waited, c.waits);
    EXPECT_EQ(parser.get().target(), "/api/status");
    EXPECT_EQ(parser.get()[http::field::host], "relay.example");
    EXPECT_EQ(buffer.size(), 0u);
  }
}

TEST(Exchange, WritesTheWholeAnswer) {
  Pair pair;
  http::response<http::string_body> answer{http::status::ok, 11};
  answer.body() = std::string(32 << 20, 'x');  // more than the socket takes at once
  answer.prepare_payload();
  std::optional<boost::system::error_code> written;
  std::string received;
  asio::co_spawn(pair.io, [&]() -> net::Task<void> {
    written = co_await exchange::writeAnswer(*pair.server, answer);
    pair.server->socket().shutdown(tcp::socket::shutdown_send);
  }, asio::detached);
  // The client reads once the write has taken what fitted at once and waits for the rest.
  asio::co_spawn(pair.io, [&]() -> net::Task<void> {
    std::array<char, 65536> chunk{};
    for (;;) {
      auto [ec, n] = co_await pair.client.async_read_some(asio::buffer(chunk), net::useTask);
      received.append(chunk.data(), n);
      if (ec) break;
    }
  }, asio::detached);
  pair.io.run_for(5s);
  ASSERT_TRUE(written.has_value());
  EXPECT_FALSE(*written);
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(received.ends_with(answer.body()));
}

}  // namespace
}  // namespace tavrin
