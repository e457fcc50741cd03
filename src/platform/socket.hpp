// Socket calls whose form differs between POSIX and Winsock. Every such difference the engines
// meet goes here, beside its POSIX form, so a new POSIX-only socket call has one place to get
// its Windows form (or its stated fallback).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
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
#endif

}  // namespace tavrin::platform
