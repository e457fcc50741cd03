// Windows: the program is never installed as a service. install, update, rollback and uninstall
// take their flags and refuse; no service is ever found installed, so apply refuses as well.
#include "cli/install_flags.hpp"
#include "cli/service_commands.hpp"
#include "cli/systemd.hpp"

namespace tavrin::cli {
namespace {

Result<void> unsupported() { return failPlain("requires Linux, systemd and root"); }

}  // namespace

bool serviceInstalled() { return false; }

Result<void> systemctl(const std::vector<std::string>&) { return unsupported(); }

Result<void> installCommand(const std::string& word, const std::vector<std::string>& args) {
  if (installFlags(word, args).enableLAN) return failPlain("--enable-lan is only supported by Connector");
  return unsupported();
}

Result<void> rollbackCommand(const std::vector<std::string>& args) {
  installFlags("rollback", args);
  return unsupported();
}

Result<void> uninstallCommand(const std::vector<std::string>& args) {
  installFlags("uninstall", args);
  return unsupported();
}

}  // namespace tavrin::cli
