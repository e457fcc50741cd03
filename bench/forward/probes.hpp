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

// The two kinds of service a short connection meets: one that answers and closes, and one that
// answers and waits for the client to close (as a keep-alive server does).
enum class Service { answerAndClose, answerAndWait };

// For each of `count` new connections, one after another with `gapMs` between them (time for a
// pool to be refilled): microseconds from the start of the connect until the service's whole
// answer arrived. The client closes after the service's end (answerAndClose) or at once after the
// answer (answerAndWait). Failed connections are left out.
std::vector<double> exchangeMicros(std::uint16_t port, Service service, int count, int gapMs);

// `count` short connections (connect, a request byte, the answer, close as above) by `workers`
// threads at once; connections per second, 0 when one failed.
double exchangesPerSecond(std::uint16_t port, Service service, int count, int workers);

// `clients` open connections, each making `exchanges` one-byte round trips one after another, all
// at once, beside one bulk download when `besideBulk` is set; microseconds of each round trip.
// Empty when one failed.
std::vector<double> roundTripsMicros(std::uint16_t port, int clients, int exchanges, bool besideBulk);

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

// Connections that ask for an endless download and never read it, until the object goes: each
// pins what the forward buffers for a reader that does not keep up. ok() is false when one failed.
class StuckReaders {
 public:
  StuckReaders(std::uint16_t port, int count);
  ~StuckReaders();
  StuckReaders(const StuckReaders&) = delete;
  StuckReaders& operator=(const StuckReaders&) = delete;
  bool ok() const { return ok_; }

 private:
  std::vector<int> fds_;
  bool ok_ = true;
};

}  // namespace tavrin::bench
