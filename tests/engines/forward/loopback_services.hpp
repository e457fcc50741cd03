// What the forwarding tests need around the engine, on 127.0.0.1 with ports the system picks and
// threads of their own: a tiny SOCKS5 proxy (no authentication, CONNECT) that counts what it
// carried and can drop new connections on purpose, an echo service that can be stopped and
// started again on the same port, and a service that plays a script on each connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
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
  // While set, every new connection is closed as soon as it is accepted (a network that loses them).
  void dropNew(bool drop) { dropping_ = drop; }
  // Cuts the connection it carried in the place `index` (0: the first it connected) mid-way.
  void cut(std::size_t index);

 private:
  boost::asio::io_context io_;
  int port_ = 0;
  std::atomic<int> connects_{0};
  std::atomic<bool> dropping_{false};
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> carried_;  // on the io thread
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

// Runs `script` on its own thread for each connection it accepts, with the connected descriptor
// (closed after the script returns) and a flag that is set when the service is being destroyed:
// scripts that wait must look at it now and then.
class ScriptedService {
 public:
  using Script = std::function<void(int fd, const std::atomic<bool>& stopping)>;
  explicit ScriptedService(Script script);
  ~ScriptedService();
  int port() const { return port_; }

 private:
  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> sessions_;
  std::thread acceptor_;
};

// Scripts for ScriptedService.
// Reads `count` bytes, then resets the connection (SO_LINGER 0).
ScriptedService::Script readThenReset(std::size_t count);
// Sends without end until the peer goes away.
ScriptedService::Script sendForever();
// Reads and drops everything, never writes, and keeps the connection open after the peer's end.
ScriptedService::Script holdSilently();

// How the connections of a readUntilTheEnd service ended, in the order they did.
struct Endings {
  enum class How { end, reset, other };
  std::atomic<std::size_t> bytes{0};  // read over all connections
  std::vector<How> seen() const;
  void note(How how);

 private:
  mutable std::mutex mu_;
  std::vector<How> seen_;
};
// Reads and drops everything, then notes in `endings` whether the peer ended its side (the
// script then closes in order too) or reset the connection.
ScriptedService::Script readUntilTheEnd(Endings& endings);

// How a connection ends, reading and dropping whatever still comes for at most ten seconds;
// `other` for a connection still open then.
Endings::How endingOf(boost::asio::ip::tcp::socket& socket);

// Closes `fd` with a reset instead of an orderly end.
void resetConnection(int fd);

using ::tavrin::test::freePort;

// Bounds every blocking read and write on `socket` by a socket timeout of ten seconds.
void setTimeouts(boost::asio::ip::tcp::socket& socket);

// Sends `payload` to 127.0.0.1:port, half-closes, and reads until the end; the bytes read.
// Empty when the connection fails. Every wait is bounded by a socket timeout.
std::string roundTrip(int port, const std::string& payload);

// True when a TCP connection to 127.0.0.1:port is accepted.
bool accepts(int port);

}  // namespace tavrin::forward::test
