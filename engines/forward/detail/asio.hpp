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

// Every leg of the engine, accepted or dialled, is set up here.
// - It sends at once: a StartWorkConn followed by a user's first bytes, or a short answer from a
//   service, must not wait for the peer's delayed ACK (Nagle's algorithm).
// - It has TCP keepalive, so a peer that vanished without a word (a machine switched off, a NAT
//   that forgot the mapping) is found after about two minutes of silence, not never: probes after
//   60 s idle, then every 10 s, and 6 unanswered ones end it. The probes also keep NAT mappings of
//   quiet connections alive.
template <class Socket>
void tuneSocket(Socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(60), ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(10), ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(6), ignored);
}

}  // namespace tavrin::forward::detail
