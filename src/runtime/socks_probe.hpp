// The connector's forwarding client may reach the relay only through the local SOCKS entry, so
// the runtime waits for that entry to answer before it starts the client.
#pragma once

#include <cstdint>

#include "core/error.hpp"

namespace tavrin {

// Tries up to `attempts` times, one second apart: connect to 127.0.0.1:port within a second and
// offer SOCKS5 with "no authentication"; success when the entry accepts that method.
Result<void> waitSOCKS(std::uint16_t port, int attempts);

}  // namespace tavrin
