// Joins a client to its upstream byte for byte. Each direction copies through one buffer of
// kSpliceBufferBytes, taken only while the direction has data to move and given back before it
// waits again, so an idle connection holds no buffer and a busy one at most two. An end of input
// on one side becomes a half-close of the other; there is no idle timeout.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tavrin {

// Both directions' buffers together with what the connection holds besides them (its tasks'
// frames and socket state, about 9 KiB) stay within 64 KiB.
inline constexpr std::size_t kSpliceBufferBytes = 24 * 1024;

// Sends `prefix` (bytes already read from the client) to the upstream first, then copies both
// ways until both directions have ended, and closes both sockets. Must run on an executor that
// serialises its work (a strand), like every use of the two sockets.
// `answered` runs once, the first time the client sends bytes after the upstream has sent some:
// a TLS client that answers the server's first flight is past the opening of its handshake.
boost::asio::awaitable<void> splice(boost::asio::ip::tcp::socket client, std::string prefix,
                                    boost::asio::ip::tcp::socket upstream, std::function<void()> answered = {});

}  // namespace tavrin
