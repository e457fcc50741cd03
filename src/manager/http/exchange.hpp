// The steps of one HTTP exchange that the manager's connections and the metrics listener's take
// alike, each on a plain or a TLS stream: read a request's header, read its body, write the
// answer. Deadlines are the caller's (the stream's own timer); each step only reads or writes.
#pragma once

#include <functional>
#include <type_traits>

#include "manager/http/beast_pch.hpp"
#include "net/asio.hpp"

namespace tavrin::exchange {

namespace beast = boost::beast;
namespace http = beast::http;

// A plain stream writes what the socket takes at once itself (its socket is non-blocking),
// without a round through the io loop; TLS and whatever the socket does not take at once go the
// asynchronous way.
template <class Stream>
constexpr bool kWritesAtOnce = std::is_same_v<Stream, beast::tcp_stream>;

// Reads a request's header into `parser`: one already whole in `buffer` is parsed at once; only a
// partial one waits for more, after `waiting` is told (an empty one: nothing to tell).
template <class Stream, class Body>
net::Task<net::error_code> readHeader(Stream& stream, beast::flat_buffer& buffer, http::request_parser<Body>& parser,
                                      const std::function<void()>& waiting) {
  net::error_code ec;
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec != http::error::need_more) co_return ec;
  if (waiting) waiting();
  auto [readError, bytes] = co_await http::async_read_header(stream, buffer, parser, net::useTask);
  co_return readError;
}

// Reads the rest of a request whose header `parser` holds.
template <class Stream, class Body>
net::Task<net::error_code> readBody(Stream& stream, beast::flat_buffer& buffer, http::request_parser<Body>& parser) {
  if (parser.is_done()) co_return net::error_code{};
  auto [ec, bytes] = co_await http::async_read(stream, buffer, parser, net::useTask);
  co_return ec;
}

template <class Stream>
net::Task<net::error_code> writeAnswer(Stream& stream, http::response<http::string_body>& message) {
  http::response_serializer<http::string_body> serializer(message);
  if constexpr (kWritesAtOnce<Stream>) {
    net::error_code ec;
    http::write(stream.socket(), serializer, ec);
    if (ec && ec != net::asio::error::would_block) co_return ec;
    if (serializer.is_done()) co_return ec;
  }
  auto [ec, written] = co_await http::async_write(stream, serializer, net::useTask);
  co_return ec;
}

}  // namespace tavrin::exchange
