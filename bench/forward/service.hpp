// The service behind every forward in the benchmark, on 127.0.0.1. A connection starts with one
// command byte:
//   'P'            answer one byte at once, then the same again for every further byte (ping)
//   'U' + 8 bytes  read that many bytes (big-endian count), then answer one byte (upload)
//   'D' + 8 bytes  send that many bytes, then end the stream (download)
//   'C'            answer kAnswerSize bytes and close (a service that ends each exchange)
//   'W'            answer kAnswerSize bytes and wait for the client to close (a keep-alive server)
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::bench {

inline constexpr char kPing = 'P';
inline constexpr char kUpload = 'U';
inline constexpr char kDownload = 'D';
inline constexpr char kAnswerAndClose = 'C';
inline constexpr char kAnswerAndWait = 'W';
inline constexpr std::size_t kAnswerSize = 64;

// Serves until the process is ended; one thread per connection.
[[noreturn]] void serve(std::uint16_t port);

}  // namespace tavrin::bench
