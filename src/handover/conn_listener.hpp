// A listener that is fed connections instead of accepting them: the public TLS entry hands the
// connections that are not for the proxy engine to the management server through one of these,
// together with the bytes it already read from them (the start of a TLS handshake).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tavrin {

// A connection whose first bytes were already read: `prefix` must be replayed before the socket.
struct HandedConnection {
  boost::asio::ip::tcp::socket socket;
  std::string prefix;
};

class ConnListener {
 public:
  static constexpr std::chrono::seconds kDeliverWait{5};

  ConnListener(boost::asio::any_io_executor executor, std::string address);
  ConnListener(const ConnListener&) = delete;
  ConnListener& operator=(const ConnListener&) = delete;

  // Waits until an accept takes the connection, the listener closes or the wait runs out; true
  // only when it was taken. A connection that was not taken is closed.
  boost::asio::awaitable<bool> deliver(HandedConnection conn,
                                       std::chrono::steady_clock::duration wait = kDeliverWait);
  // The next delivered connection; nothing once the listener is closed.
  boost::asio::awaitable<std::optional<HandedConnection>> accept();
  // Ends every waiting deliver and accept; later calls do nothing. Safe from any thread.
  void close();
  // The address the listener reports: the public entry's.
  const std::string& address() const { return address_; }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(
      boost::system::error_code, std::unique_ptr<HandedConnection>)>;

  std::string address_;
  Channel conns_;  // unbuffered: a send completes only when an accept takes it
};

}  // namespace tavrin
