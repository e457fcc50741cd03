// Socket calls whose form differs between POSIX and Winsock. Every such difference the engines
// meet goes here, beside its POSIX form, so a new POSIX-only socket call has one place to get
// its Windows form (or its stated fallback).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstddef>

namespace tavrin::platform {

#ifdef _WIN32
using NativeSocket = SOCKET;

// Winsock never raises SIGPIPE, so a plain send is the no-signal send.
inline long sendNoSignal(NativeSocket s, const void* data, std::size_t size) {
  return ::send(s, static_cast<const char*>(data), static_cast<int>(size), 0);
}
inline long receive(NativeSocket s, void* data, std::size_t size) {
  return ::recv(s, static_cast<char*>(data), static_cast<int>(size), 0);
}
// The error of the last failed socket call (Winsock keeps it apart from errno).
inline int lastSocketError() { return ::WSAGetLastError(); }
inline void clearSocketError() { ::WSASetLastError(0); }
inline bool socketWouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR; }
// What to report when a call failed without leaving an error.
inline constexpr int kSocketBrokenPipe = WSAECONNRESET;
inline constexpr int kSocketIoError = WSAECONNABORTED;
inline constexpr int kConnectionReset = WSAECONNRESET;
inline constexpr NativeSocket kInvalidSocket = INVALID_SOCKET;
inline constexpr int kShutdownSend = SD_SEND;
inline constexpr int kShutdownBoth = SD_BOTH;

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
// SO_REUSEADDR would let another socket bind the port we listen on; exclusive use keeps it ours,
// and Windows lets a restarted listener bind again beside lingering connections anyway.
inline int prepareListener(NativeSocket s) {
  BOOL on = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return ::WSAGetLastError();
  }
  return 0;
}
// Blocking reads and writes give up after this many seconds (Winsock takes milliseconds).
inline void setSocketTimeouts(NativeSocket s, int seconds) {
  DWORD limit = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
}
#else
using NativeSocket = int;

inline long sendNoSignal(NativeSocket s, const void* data, std::size_t size) {
  return ::send(s, data, size, MSG_NOSIGNAL);
}
inline long receive(NativeSocket s, void* data, std::size_t size) { return ::recv(s, data, size, 0); }
inline int lastSocketError() { return errno; }
inline void clearSocketError() { errno = 0; }
inline bool socketWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }
inline constexpr int kSocketBrokenPipe = EPIPE;
inline constexpr int kSocketIoError = EIO;
inline constexpr int kConnectionReset = ECONNRESET;
inline constexpr NativeSocket kInvalidSocket = -1;
inline constexpr int kShutdownSend = SHUT_WR;
inline constexpr int kShutdownBoth = SHUT_RDWR;

inline NativeSocket openTcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline void closeSocket(NativeSocket s) { ::close(s); }
// A restarted listener takes its port back while old connections linger in TIME_WAIT.
inline int prepareListener(NativeSocket s) {
  int on = 1;
  return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ? errno : 0;
}
inline void setSocketTimeouts(NativeSocket s, int seconds) {
  timeval limit{seconds, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}
#endif

}  // namespace tavrin::platform
