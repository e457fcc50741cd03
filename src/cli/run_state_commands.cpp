#include "cli/run_state_commands.hpp"

#include <iostream>

#include "cli/flags.hpp"
#include "cli/service/systemd.hpp"
#include "cli/service/systemd_controller.hpp"
#include "core/doc_path.hpp"
#include "engine_plan/open_store.hpp"

namespace tavrin::cli {

Result<void> applyCommand(const Program& program, const std::vector<std::string>& args) {
  auto [flags, configDir] = newFlags(program, "apply");
  parseOrExit(*flags, args);
  // Both refusals come before the store is opened: a refused apply touches nothing.
  if (!serviceInstalled(program)) {
    return failPlain("the systemd service is not installed; apply from the running Web manager instead");
  }
  if (!systemdRunning()) {
    return failPlain("systemd is not running on this machine, so the installed service cannot be restarted; "
                     "nothing was applied. Apply from the running Web manager instead");
  }
  auto store = NewStore(*configDir, program.role);
  if (!store) return fail(store.error());
  (*store)->sweepLeftovers();
  auto document = (*store)->revisions().load();
  if (!document) return fail(document.error());
  const json::Value* revision = document->find("revision") == document->end() ? nullptr : &document->at("revision");
  systemdController controller(**store, program.serviceUnit());
  auto applied = (*store)->apply(revision ? *revision : json::Value(), controller);
  if (!applied) return fail(applied.error());
  std::cout << "Applied revision " << jsonText(applied->at("appliedRevision")) << "\n";
  return {};
}

Result<void> statusCommand(const Program& program, const std::vector<std::string>& args) {
  auto [flags, configDir] = newFlags(program, "status");
  parseOrExit(*flags, args);
  auto store = NewStore(*configDir, program.role);
  if (!store) return fail(store.error());
  auto status = (*store)->runState().status();
  if (!status) return fail(status.error());
  auto text = encodeJSON(json::Value(std::move(*status)));
  if (!text) return fail(text.error());
  if (!(std::cout << *text << std::flush)) return failPlain("write status: standard output failed");
  return {};
}

Result<void> enableLANCommand(const Program& program, const std::vector<std::string>& args) {
  auto [flags, configDir] = newFlags(program, "enable-lan");
  parseOrExit(*flags, args);
  auto store = NewStore(*configDir, program.role);
  if (!store) return fail(store.error());
  (*store)->sweepLeftovers();
  auto document = (*store)->recovery().enableLAN();
  if (!document) return fail(document.error());
  const json::Value whole(std::move(*document));
  const json::Value* port = at(&whole, {"management", "port"});
  std::cout << "Saved Connector LAN management access on port " << (port ? jsonText(*port) : "")
            << " ; restart the service to use it.\n";
  return {};
}

}  // namespace tavrin::cli
