// A TCP connection to "host:port" ("[v6]:port") within a time limit: an IP address as it is, a
// name through the resolver (which runs on a thread of its own), the whole of it under one
// deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "net/asio.hpp"

namespace tavrin::net {

// Nothing when the address does not split, resolves to nothing, refuses or the time runs out.
// The socket is on the calling coroutine's executor.
Task<std::optional<tcp::socket>> dial(const std::string& address, std::chrono::steady_clock::duration timeout);

}  // namespace tavrin::net
