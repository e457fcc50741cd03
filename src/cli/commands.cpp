#include "cli/commands.hpp"

#include <map>

#include "cli/check_render.hpp"
#include "cli/flags.hpp"
#include "cli/pair.hpp"
#include "cli/renew_bootstrap.hpp"
#include "cli/run_state_commands.hpp"
#include "cli/serve.hpp"
#include "cli/service_commands.hpp"
#include "desktop/desktop.hpp"

namespace tavrin::cli {
namespace {

const std::map<std::string, Command, std::less<>>& table() {
  static const std::map<std::string, Command, std::less<>> commands = {
      {"desktop", desktop::cmdDesktop},
      {"serve", [](const auto& args) { return serveCommand("relay", args); }},
      {"apply", applyCommand},
      {"status", statusCommand},
      {"check", [](const auto& args) { return checkRenderCommand("check", args); }},
      {"render", [](const auto& args) { return checkRenderCommand("render", args); }},
      {"renew-bootstrap", renewBootstrapCommand},
      {"enable-lan", enableLANCommand},
      {"pair", pairCommand},
      {"install", [](const auto& args) { return installCommand("install", args); }},
      {"update", [](const auto& args) { return installCommand("update", args); }},
      {"rollback", rollbackCommand},
      {"uninstall", uninstallCommand},
  };
  return commands;
}

}  // namespace

const Command* findCommand(std::string_view word) {
  const auto& commands = table();
  auto it = commands.find(word);
  return it == commands.end() ? nullptr : &it->second;
}

}  // namespace tavrin::cli
