// Windows: the program is never installed as a service. install, update, rollback and uninstall
// take their flags and refuse; no service is ever found installed, so apply refuses as well.
#include "cli/service/install_flags.hpp"
#include "cli/service/service_commands.hpp"
#include "cli/service/systemd.hpp"

namespace tavrin::cli {
namespace {

Result<void> unsupported() { return failPlain("requires Linux, systemd and root"); }

}  // namespace

bool serviceInstalled(const Program&) { return false; }

bool systemdRunning() { return false; }

Result<void> systemctl(const std::vector<std::string>&) { return unsupported(); }

Result<void> installCommand(const Program& program, const std::string& word, const std::vector<std::string>& args) {
  if (auto allowed = enableLANAllowed(program, installFlags(program, word, args)); !allowed) return allowed;
  return unsupported();
}

Result<void> rollbackCommand(const Program& program, const std::vector<std::string>& args) {
  installFlags(program, "rollback", args);
  return unsupported();
}

Result<void> uninstallCommand(const Program& program, const std::vector<std::string>& args) {
  installFlags(program, "uninstall", args);
  return unsupported();
}

}  // namespace tavrin::cli
