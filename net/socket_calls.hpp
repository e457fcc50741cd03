// The operating-system calls the network code makes on its sockets beside Asio's own, and
// nothing else: the one place a Windows form of them is added.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace tavrin::net {

// A socket as the system names it: a descriptor on POSIX, a SOCKET handle on Windows.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// Every TCP leg, accepted or dialled, is set up the same way:
// - no Nagle delay: a short request or a start message followed by the first bytes must not wait
//   for the peer's delayed ACK;
// - keepalive probes, so that a peer that vanished without a word (a machine switched off, a NAT
//   that forgot the mapping) is found after about two minutes of silence, and quiet connections
//   keep their NAT mappings.
inline constexpr std::chrono::seconds keepAliveIdle{60};      // silence before the first probe
inline constexpr std::chrono::seconds keepAliveInterval{10};  // between unanswered probes
inline constexpr int keepAliveProbes = 6;                     // unanswered probes that end it

// Failures are ignored: a socket without these still works.
void tuneStream(NativeSocket socket);

// Keeps a listening port ours across restarts: on POSIX address reuse, so a restarted engine takes
// its port back while old connections linger in TIME_WAIT; on Windows exclusive use, since there
// address reuse would let another socket bind the same port (and a restart rebinds anyway).
bool reserveListeningPort(NativeSocket socket);

// Whether listening sockets, one per reactor, can share an address so the kernel spreads new
// connections over them (SO_REUSEPORT). Windows has no such option: there one listener hands its
// connections round the reactors.
#ifdef _WIN32
inline constexpr bool listenersShareAPort = false;
#else
inline constexpr bool listenersShareAPort = true;
#endif
bool shareListeningPort(NativeSocket socket);

// Whether a connected socket can leave the io_context (the reactor) that first waited on it. On
// Windows a socket stays tied to its completion port: Asio can only untie it on Windows 8.1 and
// later, and wine cannot at all. There an engine that hands sockets between reactors runs one.
#ifdef _WIN32
inline constexpr bool socketsChangeReactors = false;
#else
inline constexpr bool socketsChangeReactors = true;
#endif

// A send that never raises SIGPIPE, whatever the host process did with its signals: a peer that
// went away makes it fail with EPIPE instead (Winsock has no SIGPIPE: a plain send). Returns what
// send(2) returns; the error is lastSocketError().
ssize_t sendNoSignal(NativeSocket socket, const void* data, std::size_t size);
ssize_t receive(NativeSocket socket, void* data, std::size_t size);

// The error of the last failed socket call of this thread (errno; Winsock keeps its own), and
// whether it only means "try again later".
int lastSocketError();
void clearSocketError();
bool socketWouldBlock(int error);
// What a call that failed without leaving an error reports: EIO, or Winsock's aborted connection.
int unexplainedSocketError();

// For a socket no socket object owns any more.
void closeDescriptor(NativeSocket socket);

// The interface an IPv6 zone names ("eth0", or its index written in digits); 0 for none. Windows
// takes the index alone, as its own address reader does.
std::uint32_t interfaceIndex(const std::string& zone);

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned usableCpus();

}  // namespace tavrin::net
