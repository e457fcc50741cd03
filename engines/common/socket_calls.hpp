// The operating-system calls the engines make on their sockets beside Asio's own, and nothing
// else: the one place a Windows form of them is added.
#pragma once

#include <chrono>
#include <cstddef>
#include <sys/types.h>

namespace tavrin::engines {

// Every TCP leg, accepted or dialled, is set up the same way:
// - no Nagle delay: a short request or a start message followed by the first bytes must not wait
//   for the peer's delayed ACK;
// - keepalive probes, so that a peer that vanished without a word (a machine switched off, a NAT
//   that forgot the mapping) is found after about two minutes of silence, and quiet connections
//   keep their NAT mappings.
inline constexpr std::chrono::seconds keepAliveIdle{60};      // silence before the first probe
inline constexpr std::chrono::seconds keepAliveInterval{10};  // between unanswered probes
inline constexpr int keepAliveProbes = 6;                     // unanswered probes that end it

// Takes the socket's descriptor. Failures are ignored: a socket without these still works.
void tuneStream(int fd);

// Lets one listening socket per reactor share an address; the kernel spreads new connections over
// them. False when the system has no such option.
bool shareListeningPort(int fd);

// A send that never raises SIGPIPE, whatever the host process did with its signals: a peer that
// went away makes it fail with EPIPE instead. Returns what send(2) returns; errno as it sets it.
ssize_t sendNoSignal(int fd, const void* data, std::size_t size);
ssize_t receive(int fd, void* data, std::size_t size);

// For a descriptor no socket object owns any more.
void closeDescriptor(int fd);

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned usableCpus();

}  // namespace tavrin::engines
