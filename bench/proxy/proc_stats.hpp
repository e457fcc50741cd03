// What a process has cost so far, read from /proc: CPU time (user + system) and resident memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace tavrin::bench {

// User plus system time of `pid`, in seconds; 0 when it cannot be read.
double cpuSeconds(pid_t pid);
// Resident set size of `pid`, in bytes; 0 when it cannot be read.
std::int64_t residentBytes(pid_t pid);

double cpuSeconds(const std::vector<pid_t>& pids);

}  // namespace tavrin::bench
