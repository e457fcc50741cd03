// Reading a TLS ClientHello without answering it: OpenSSL's own parser reads the bytes, through a
// server handshake on memory buffers that stops in the client-hello callback. Nothing is ever
// written to the client, and every byte read from it is kept so that it can be replayed.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tavrin {

struct ClientHello {
  bool captured = false;   // a whole ClientHello was read
  std::string serverName;  // its server name (SNI) as sent; empty when it names none
  std::string bytes;       // everything read from the socket, the hello and whatever came with it
};

// Reads until the hello is complete, the bytes are not a TLS ClientHello, or the peer ends or
// fails. The caller bounds it in time by cancelling it.
boost::asio::awaitable<ClientHello> readClientHello(boost::asio::ip::tcp::socket& socket);

}  // namespace tavrin
