// CPU time and memory of engine processes from /proc: a process and all its live descendants, counting
// the children it has already reaped (socat forks one per connection; sshd one per session).
#pragma once

#include <sys/types.h>

#include <vector>

namespace tavrin::bench {

// Seconds of user + system CPU used so far by the trees rooted at `roots`.
double treeCpuSeconds(const std::vector<pid_t>& roots);
// Resident memory of the tree rooted at `root`, in KiB.
long long treeResidentKiB(pid_t root);

}  // namespace tavrin::bench
