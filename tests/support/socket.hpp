// The blocking socket calls of the test helpers whose form differs between POSIX and Winsock.
// Sending and receiving are the engines' own calls (engines/common/socket_calls.hpp).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "net/socket_calls.hpp"

namespace tavrin::test {

using net::NativeSocket;

#ifdef _WIN32
inline constexpr NativeSocket kInvalidSocket = INVALID_SOCKET;
inline constexpr int kShutdownSend = SD_SEND;
inline constexpr int kShutdownBoth = SD_BOTH;
inline constexpr int kConnectionReset = WSAECONNRESET;

// A TCP socket over IPv4 that child processes do not inherit. Winsock is started on first use.
inline NativeSocket openTcpSocket() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return INVALID_SOCKET;
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}
inline void closeSocket(NativeSocket s) { ::closesocket(s); }
// Blocking reads and writes give up after this many seconds (Winsock takes milliseconds).
inline void setSocketTimeouts(NativeSocket s, int seconds) {
  DWORD limit = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
}
inline void makeBlocking(NativeSocket s) {
  u_long off = 0;
  ::ioctlsocket(s, FIONBIO, &off);
}
inline bool waitReadable(NativeSocket s, int timeoutMs) {
  WSAPOLLFD waiting{s, POLLRDNORM, 0};
  return ::WSAPoll(&waiting, 1, timeoutMs) == 1;
}
inline NativeSocket acceptSocket(NativeSocket listener) { return ::accept(listener, nullptr, nullptr); }
#else
inline constexpr NativeSocket kInvalidSocket = -1;
inline constexpr int kShutdownSend = SHUT_WR;
inline constexpr int kShutdownBoth = SHUT_RDWR;
inline constexpr int kConnectionReset = ECONNRESET;

inline NativeSocket openTcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline void closeSocket(NativeSocket s) { ::close(s); }
inline void setSocketTimeouts(NativeSocket s, int seconds) {
  timeval limit{seconds, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}
inline void makeBlocking(NativeSocket s) { ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK); }
inline bool waitReadable(NativeSocket s, int timeoutMs) {
  pollfd waiting{s, POLLIN, 0};
  return ::poll(&waiting, 1, timeoutMs) == 1;
}
inline NativeSocket acceptSocket(NativeSocket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
#endif

}  // namespace tavrin::test
