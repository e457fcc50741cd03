// CPU time and memory of engine processes from /proc: a process and all its live descendants,
// counting the CPU of the children it has already reaped (socat forks one per connection; sshd one
// per session).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace tavrin::bench {

// Seconds of user + system CPU used so far by the trees rooted at `roots`.
double treeCpuSeconds(const std::vector<pid_t>& roots);
// Resident bytes of the live processes of those trees.
std::int64_t treeResidentBytes(const std::vector<pid_t>& roots);

}  // namespace tavrin::bench
