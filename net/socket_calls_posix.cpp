/*
 * Carries out the socket calls with POSIX and Linux functions, mostly one system call each. The
 * cause of a failure stays in errno, so lastSocketError must be read before another call
 * overwrites it.
 */
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/host_port.hpp"
#include "net/socket_calls.hpp"

namespace tavrin::net {
namespace {

bool setInt(int fd, int level, int name, int value) { return ::setsockopt(fd, level, name, &value, sizeof value) == 0; }

}  // namespace

void tuneStream(NativeSocket fd) {
  setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  // With these three values a vanished peer is given up after 60 + 6 x 10 = 120 seconds of
  // silence.
  setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(keepAliveIdle.count()));
  setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(keepAliveInterval.count()));
  setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, keepAliveProbes);
}

bool reserveListeningPort(NativeSocket fd) { return setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

bool shareListeningPort(NativeSocket fd) { return setInt(fd, SOL_SOCKET, SO_REUSEPORT, 1); }

ssize_t sendNoSignal(NativeSocket fd, const void* data, std::size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }

ssize_t receive(NativeSocket fd, void* data, std::size_t size) { return ::recv(fd, data, size, 0); }

int lastSocketError() { return errno; }

void clearSocketError() { errno = 0; }

// POSIX lets EAGAIN and EWOULDBLOCK differ; EINTR, a call broken off by a signal, counts as a
// retry too.
bool socketWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int unexplainedSocketError() { return EIO; }

void closeDescriptor(NativeSocket fd) { ::close(fd); }

std::uint32_t interfaceIndex(const std::string& zone) {
  // A name wins over a number: "7" is read as index 7 only when no interface is called 7.
  if (unsigned index = ::if_nametoindex(zone.c_str()); index != 0) return index;
  auto digits = parseDigits(zone);
  return digits && *digits <= UINT32_MAX ? static_cast<std::uint32_t>(*digits) : 0;
}

unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Preferred to the hardware count: a process held to 2 CPUs of 16 gets 2.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown.
  return n > 0 ? n : 1;
}

}  // namespace tavrin::net
