// Blocking loopback sockets for the load tool: whole reads and writes, and a connect to 127.0.0.1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tavrin::bench {

// A connected socket with TCP_NODELAY, or -1. A read that waits longer than kReadPatienceSeconds
// fails, so a path that stops answering fails its measurement instead of hanging the run.
inline constexpr int kReadPatienceSeconds = 30;
int connectLoopback(std::uint16_t port);
// A listening socket on 127.0.0.1:port (0: the system picks) and the port it got; {-1, 0} on failure.
std::pair<int, int> listenLoopback(std::uint16_t port);
bool sendAll(int fd, const void* data, std::size_t size);
bool readExactly(int fd, void* data, std::size_t size);

void putCount(std::uint8_t* out, std::uint64_t count);
std::uint64_t getCount(const std::uint8_t* in);

}  // namespace tavrin::bench
