// Joins a client to its upstream byte for byte, inside the kernel: each direction moves data with
// splice(2) from one socket into a pipe and from the pipe into the other socket, so nothing is
// copied through user memory. An end of input on one side becomes a half-close of the other; there
// is no idle timeout.
#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tavrin {

// The capacity of each direction's pipe: what one spliced connection can hold in flight.
inline constexpr std::size_t kSplicePipeBytes = 32 * 1024;

// Sends `prefix` (bytes already read from the client) to the upstream first, then copies both
// ways until both directions have ended, and closes both sockets. Must run on an executor that
// serialises its work (a strand), like every use of the two sockets.
boost::asio::awaitable<void> splice(boost::asio::ip::tcp::socket client, std::string prefix,
                                    boost::asio::ip::tcp::socket upstream);

}  // namespace tavrin
