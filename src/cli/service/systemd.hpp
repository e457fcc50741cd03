// The Linux service: the systemd unit that runs `serve` on the service's state directory, and the
// calls that manage it. Paths sit under a system root, "/" unless TAVRIN_SYSTEM_ROOT names a staging
// folder (used to install into an image, and by the tests). The unit is the same whether install
// writes it into /etc/systemd/system or the Debian package ships it in /lib/systemd/system.
#pragma once

#include <string>
#include <vector>

#include "cli/program.hpp"
#include "core/error.hpp"

namespace tavrin::cli {

// The system root all service paths are under (no trailing slash; empty for "/").
std::string systemRoot();
// The unit file install writes (and uninstall removes), in /etc/systemd/system.
std::string unitPath(const Program& program);
// The state directory the service runs on (systemd's StateDirectory), under the system root.
std::string serviceStateDir(const Program& program);

// True when the program's unit file exists: written by install, or shipped by the package.
bool serviceInstalled(const Program& program);

// Runs `systemctl` with the arguments, output discarded; a failure to start or a non-zero exit
// is the error.
Result<void> systemctl(const std::vector<std::string>& args);

// Whether this machine was booted with systemd, as sd_booted() tells: its runtime folder
// /run/systemd/system (under the system root) exists.
bool systemdRunning();

// Root on a machine booted with systemd, with systemctl at hand; otherwise the refusal.
Result<void> requireSystemd();

// The unit text: a hardened service that runs `binary serve` on the program's state directory.
std::string unitText(const Program& program, const std::string& binary);

}  // namespace tavrin::cli
