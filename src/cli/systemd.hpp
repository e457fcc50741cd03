// The Linux service: the systemd unit that runs `serve` on the service's state directory, and the
// calls that manage it. Paths sit under a system root, "/" unless TAVRIN_SYSTEM_ROOT names a staging
// folder (used to install into an image, and by the tests).
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace tavrin::cli {

inline constexpr const char* serviceUnitName = "tavrin-relay.service";
inline constexpr const char* defaultPrefix = "/opt/tavrin-relay";

// The system root all service paths are under (no trailing slash; empty for "/").
std::string systemRoot();
std::string unitPath();
// The state directory the service runs on (systemd's StateDirectory).
std::string serviceStateDir();

// True when the service's unit file exists.
bool serviceInstalled();

// Runs `systemctl` with the arguments, output discarded; a failure to start or a non-zero exit
// is the error.
Result<void> systemctl(const std::vector<std::string>& args);

// Root on a machine booted with systemd, with systemctl at hand; otherwise the refusal.
Result<void> requireSystemd();

// The unit text: a hardened service that runs `binary serve` on the state directory.
std::string unitText(const std::string& binary);

}  // namespace tavrin::cli
