#include "support/private_network.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin::test {
namespace {

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool setAddress(int fd, const char* interface, unsigned long request, const char* address) {
  ifreq change{};
  std::strncpy(change.ifr_name, interface, IFNAMSIZ - 1);
  auto* inet = reinterpret_cast<sockaddr_in*>(&change.ifr_addr);
  inet->sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &inet->sin_addr);
  return ::ioctl(fd, request, &change) == 0;
}

}  // namespace

std::string enterPrivateNetwork() {
  if (::geteuid() != 0) return "needs root to make a private network namespace";
  if (::unshare(CLONE_NEWNET) != 0) return systemError("unshare(CLONE_NEWNET)");

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError("socket");
  std::string failure;
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &lo) != 0) {
    failure = systemError("read the flags of lo");
  } else if (lo.ifr_flags |= IFF_UP | IFF_RUNNING; ::ioctl(fd, SIOCSIFFLAGS, &lo) != 0) {
    failure = systemError("bring lo up");
  } else if (!setAddress(fd, "lo:1", SIOCSIFADDR, kPrivateAddress) ||
             !setAddress(fd, "lo:1", SIOCSIFNETMASK, "255.255.255.255")) {
    // An alias label adds a second address beside 127.0.0.1 instead of replacing it.
    failure = systemError(std::string("add ") + kPrivateAddress + "/32 to lo");
  }
  ::close(fd);
  return failure;
}

}  // namespace tavrin::test
