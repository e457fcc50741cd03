// One measurement each against a forwarded port (or the service itself, for the direct row).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tavrin::bench {

// Seconds to move `bytes` through one new connection, towards the service (upload: until the
// service has them all) or from it (download: until the last byte arrived). Empty on failure.
std::optional<double> uploadSeconds(std::uint16_t port, std::uint64_t bytes);
std::optional<double> downloadSeconds(std::uint16_t port, std::uint64_t bytes);

// For each of `count` new connections, one after another with `gapMs` between them (time for a
// pool to be refilled): microseconds from the start of the connect until the service's first
// answer arrived. Failed connections are left out.
std::vector<double> firstByteMicros(std::uint16_t port, int count, int gapMs);

}  // namespace tavrin::bench
