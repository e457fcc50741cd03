// A TCP connection within a time limit: to an IP address as it is, to a name through the
// resolver (which runs on a thread of its own), the whole of it under one deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "net/asio.hpp"

namespace tavrin::net {

// Nothing when the host resolves to nothing, refuses or the time runs out. The socket is on the
// calling coroutine's executor.
Task<std::optional<tcp::socket>> dial(std::string host, std::uint16_t port, std::chrono::steady_clock::duration timeout);
// The same for an address already parsed: no resolver, no text.
Task<std::optional<tcp::socket>> dial(tcp::endpoint endpoint, std::chrono::steady_clock::duration timeout);

}  // namespace tavrin::net
