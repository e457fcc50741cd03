// What every TCP leg of the engine is set to, accepted or dialled: no Nagle delay, and keepalive
// probes that find a vanished peer (and keep middleboxes' state) long before the idle limit would.
#pragma once

#include <chrono>

namespace tavrin::proxy {

inline constexpr std::chrono::seconds keepAliveIdle{60};      // silence before the first probe
inline constexpr std::chrono::seconds keepAliveInterval{15};  // between unanswered probes
inline constexpr int keepAliveProbes = 4;                     // unanswered probes that end the connection

// Takes the socket's descriptor. Failures are ignored: a socket without these still works.
void tuneStream(int fd);

}  // namespace tavrin::proxy
