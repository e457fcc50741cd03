// The serve command: the management server, the optional public TLS entry and the engines of the
// last applied revision, until an interrupt or terminate signal (or the desktop stop) ends it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/program.hpp"
#include "core/error.hpp"
#include "core/host_port.hpp"

namespace tavrin::cli {

// The address of `--metrics`: "HOST:PORT" with an IP address as HOST ("[v6]:PORT"), or a port
// alone ("PORT" or ":PORT") on 127.0.0.1.
Result<IPEndpoint> metricsAddress(std::string_view text);

// Serves the program's state directory in its role; with `--metrics`, GET /metrics too.
Result<void> serveCommand(const Program& program, const std::vector<std::string>& args);

}  // namespace tavrin::cli
