// One measurement each against a forwarded port (or the service itself, for the direct row).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tavrin::bench {

// Seconds to move `bytes` through one new connection, towards the service (upload: until the
// service has them all) or from it (download: until the last byte arrived). Empty on failure.
std::optional<double> uploadSeconds(std::uint16_t port, std::uint64_t bytes);
std::optional<double> downloadSeconds(std::uint16_t port, std::uint64_t bytes);

// For each of `count` new connections, one after another with `gapMs` between them (time for a
// pool to be refilled): microseconds from the start of the connect until the service's first
// answer arrived. Failed connections are left out.
std::vector<double> firstByteMicros(std::uint16_t port, int count, int gapMs);

// `count` short connections (connect, one byte there and back, close) by `workers` threads at
// once; connections per second, 0 when one failed.
double shortConnectionsPerSecond(std::uint16_t port, int count, int workers);

// Connections that have made one round trip (every hop on the way is open) and stay open, idle,
// until the object goes. ok() is false when one failed.
class IdleConnections {
 public:
  IdleConnections(std::uint16_t port, int count);
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;
  bool ok() const { return ok_; }

 private:
  std::vector<int> fds_;
  bool ok_ = true;
};

}  // namespace tavrin::bench
