/*
 * Sets each option with its own call, so one that the system refuses does not keep the others from
 * being set.
 */
#include "engines/proxy/net/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tavrin::proxy {
namespace {

void setInt(int fd, int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); }

}  // namespace

void tuneStream(int fd) {
  setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  // With these values a silent peer is given up after about 60 + 4 * 15 = 120 seconds.
  setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(keepAliveIdle.count()));
  setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(keepAliveInterval.count()));
  setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, keepAliveProbes);
}

}  // namespace tavrin::proxy
