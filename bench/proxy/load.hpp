// The benchmark's traffic: a source service at the end of every path and the clients that load it,
// straight over loopback or through a SOCKS5 entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace boost::asio {
class io_context;
}

namespace tavrin::bench {

// On 127.0.0.1: each connection asks for bytes with an 8-byte big-endian count and gets that
// many, as often as it likes, until it goes. Served by one thread of its own.
class SourceServer {
 public:
  SourceServer();
  ~SourceServer();
  int port() const { return port_; }

 private:
  std::unique_ptr<boost::asio::io_context> io_;
  int port_ = 0;
  std::thread thread_;
};

// How a client reaches the source: straight (socksPort 0) or through the SOCKS5 entry at socksPort.
struct Route {
  int socksPort = 0;
  int sourcePort = 0;
};

// A connection over the route that has made one small round trip, so every hop on the way is
// open; nullptr when that failed.
std::unique_ptr<test::TcpClient> openTunnel(const Route& route);

// One stream: asks for `bytes` and reads them all. Seconds taken, or a negative value on failure.
double bulkSeconds(const Route& route, std::uint64_t bytes);

struct BurstResult {
  double seconds = 0;
  int completed = 0;
  int failed = 0;
};
// `connections` short connections (open, one small round trip, close) by `workers` threads at once.
BurstResult burst(const Route& route, int connections, int workers);

// `connections` short connections one after the other; the milliseconds each took (open, one
// small round trip, close), sorted.
std::vector<double> oneAtATime(const Route& route, int connections, std::chrono::milliseconds gap);

}  // namespace tavrin::bench
