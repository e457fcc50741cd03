// The service behind every forward in the benchmark, on 127.0.0.1. A connection starts with one
// command byte:
//   'P'            answer one byte at once, then the same again for every further byte (ping)
//   'U' + 8 bytes  read that many bytes (big-endian count), then answer one byte (upload)
//   'D' + 8 bytes  send that many bytes, then end the stream (download)
#pragma once

#include <cstdint>

namespace tavrin::bench {

inline constexpr char kPing = 'P';
inline constexpr char kUpload = 'U';
inline constexpr char kDownload = 'D';

// Serves until the process is ended; one thread per connection.
[[noreturn]] void serve(std::uint16_t port);

}  // namespace tavrin::bench
