// The heavy Asio and TLS includes of the engine, in one place (also its precompiled header).
// Only the engine's network translation units include this; public headers stay plain.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

namespace tavrin::forward::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

// Every data-path operation reports errors as values.
inline constexpr auto use = asio::as_tuple(asio::use_awaitable);

// Every engine socket sends at once: a StartWorkConn followed by a user's first bytes, or a short
// answer from a service, must not wait for the peer's delayed ACK (Nagle's algorithm).
template <class Socket>
void sendAtOnce(Socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

}  // namespace tavrin::forward::detail
