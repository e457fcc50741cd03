// Reading a TLS ClientHello without answering it: OpenSSL's own parser reads the bytes, through a
// server handshake on memory buffers that stops in the client-hello callback. Nothing is ever
// written to the client, and every byte read from it is kept so that it can be replayed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tavrin {

// The most a connection may send before its hello is whole; more is refused unread. Far above
// any real hello (a few KiB with today's key shares), far below what the TLS library would take
// (a message of 128 KiB, in records as small as a byte): a slot's memory stays small.
inline constexpr std::size_t kMaxClientHelloBytes = 65536;

// The reading itself, fed the bytes of a connection's start as they arrive.
class ClientHelloReader {
 public:
  enum class Step {
    more,      // the hello is not whole yet
    captured,  // a whole hello was read; serverName() is its name
    refused,   // the bytes are no TLS ClientHello, or one too large or malformed
  };

  ClientHelloReader();
  ~ClientHelloReader();
  ClientHelloReader(const ClientHelloReader&) = delete;
  ClientHelloReader& operator=(const ClientHelloReader&) = delete;

  // Reads the next bytes. Once captured or refused, the step stays so and later bytes are not read.
  Step feed(std::string_view bytes);
  // Its server name (SNI) as sent; empty when it names none.
  const std::string& serverName() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct ClientHello {
  bool captured = false;   // a whole ClientHello was read
  std::string serverName;  // its server name (SNI) as sent; empty when it names none
  std::string bytes;       // everything read from the socket, the hello and whatever came with it
};

// Reads until the hello is complete, the bytes are not a TLS ClientHello, or the peer ends or
// fails. The caller bounds it in time by cancelling it.
boost::asio::awaitable<ClientHello> readClientHello(boost::asio::ip::tcp::socket& socket);

}  // namespace tavrin
