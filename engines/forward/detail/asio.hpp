// The heavy Asio includes of the engine, in one place (also its precompiled header), on
// the names of the engines' common layer. Only the engine's network translation units include
// this; public headers stay plain.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engines/common/asio.hpp"
#include "net/socket_calls.hpp"

namespace tavrin::forward::detail {

using namespace tavrin::engines;
using Strand = asio::strand<asio::any_io_executor>;

// Every data-path operation reports errors as values.
inline constexpr auto use = useTask;

template <class Socket>
void tuneSocket(Socket& socket) {
  net::tuneStream(socket.native_handle());
}

inline void closeSocket(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Closes with a reset instead of an orderly end: a connection cut mid-way must not look to the
// other end like one whose data all came (a reader that reads until the end would take a cut
// download for a whole one).
inline void cutSocket(tcp::socket& socket) {
  boost::system::error_code ignored;
  if (socket.is_open()) socket.set_option(tcp::socket::linger(true, 0), ignored);
  socket.close(ignored);
}

}  // namespace tavrin::forward::detail
