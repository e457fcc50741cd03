// What the forwarding tests need around the engine, on 127.0.0.1 with ports the system picks and
// one thread of their own: a tiny SOCKS5 proxy (no authentication, CONNECT) that counts what it
// carried, and an echo service that can be stopped and started again on the same port.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio.hpp>

#include "support/loopback.hpp"

namespace tavrin::forward::test {

class SocksTestProxy {
 public:
  SocksTestProxy();
  ~SocksTestProxy();
  int port() const { return port_; }
  int connects() const { return connects_; }

 private:
  boost::asio::io_context io_;
  int port_ = 0;
  std::atomic<int> connects_{0};
  std::thread thread_;
};

class EchoService {
 public:
  EchoService();  // listening on a port the system picks
  ~EchoService();
  int port() const { return port_; }
  void stop();   // closes the listener: connections are refused
  void start();  // listens again on the same port

 private:
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  int port_ = 0;
  std::thread thread_;
};

using ::tavrin::test::freePort;

// Sends `payload` to 127.0.0.1:port, half-closes, and reads until the end; the bytes read.
// Empty when the connection fails. Every wait is bounded by a socket timeout.
std::string roundTrip(int port, const std::string& payload);

// True when a TCP connection to 127.0.0.1:port is accepted.
bool accepts(int port);

}  // namespace tavrin::forward::test
