// Winsock forms of the engines' socket calls.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <thread>

#include "core/host_port.hpp"
#include "net/socket_calls.hpp"

namespace tavrin::net {
namespace {

bool setInt(NativeSocket s, int level, int name, int value) {
  return ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

}  // namespace

// The keepalive times go in one call, in milliseconds; the number of unanswered probes is the
// system's own (ten since Windows Vista), so a vanished peer is found a little later than on Linux.
void tuneStream(NativeSocket s) {
  setInt(s, IPPROTO_TCP, TCP_NODELAY, 1);
  tcp_keepalive times{};
  times.onoff = 1;
  times.keepalivetime = static_cast<u_long>(std::chrono::milliseconds(keepAliveIdle).count());
  times.keepaliveinterval = static_cast<u_long>(std::chrono::milliseconds(keepAliveInterval).count());
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &times, sizeof times, nullptr, 0, &returned, nullptr, nullptr);
}

bool reserveListeningPort(NativeSocket s) { return setInt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1); }

bool shareListeningPort(NativeSocket) { return false; }

ssize_t sendNoSignal(NativeSocket s, const void* data, std::size_t size) {
  return ::send(s, static_cast<const char*>(data), static_cast<int>(size), 0);
}

ssize_t receive(NativeSocket s, void* data, std::size_t size) {
  return ::recv(s, static_cast<char*>(data), static_cast<int>(size), 0);
}

int lastSocketError() { return ::WSAGetLastError(); }

void clearSocketError() { ::WSASetLastError(0); }

bool socketWouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR; }

int unexplainedSocketError() { return WSAECONNABORTED; }

void closeDescriptor(NativeSocket s) { ::closesocket(s); }

// The processors of this process's affinity mask (in its processor group).
std::uint32_t interfaceIndex(const std::string& zone) {
  auto digits = parseDigits(zone);
  return digits && *digits <= UINT32_MAX ? static_cast<std::uint32_t>(*digits) : 0;
}

unsigned usableCpus() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(__builtin_popcountll(process));
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace tavrin::net
