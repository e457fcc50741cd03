/*
 * Maps each command word to the function that runs it. findCommand looks the word up in one table
 * shared by all programs, after hiding what this program does not offer. Functions that serve
 * several words are wrapped so that they learn which word was used.
 */
#include "cli/commands.hpp"

#include <map>

#include "cli/check_render.hpp"
#include "cli/desktop_command.hpp"
#include "cli/flags.hpp"
#include "cli/pair/pair.hpp"
#include "cli/renew_bootstrap.hpp"
#include "cli/run_state_commands.hpp"
#include "cli/serve/serve.hpp"
#include "cli/service/service_commands.hpp"

namespace tavrin::cli {
namespace {

// A command that is the same for every word it answers to, given the word.
Command withWord(std::string word, Result<void> (*command)(const Program&, const std::string&,
                                                           const std::vector<std::string>&)) {
  // The word is captured by value because the command lives on in the table after this call.
  return [word, command](const Program& program, const auto& args) { return command(program, word, args); };
}

const std::map<std::string, Command, std::less<>>& table() {
  // Built on the first call and never changed, so the pointers findCommand hands out stay valid.
  static const std::map<std::string, Command, std::less<>> commands = {
      {"desktop", desktopCommand},
      {"serve", serveCommand},
      {"apply", applyCommand},
      {"status", statusCommand},
      {"check", withWord("check", checkRenderCommand)},
      {"render", withWord("render", checkRenderCommand)},
      {"renew-bootstrap", renewBootstrapCommand},
      {"enable-lan", enableLANCommand},
      {"pair", pairCommand},
      {"install", withWord("install", installCommand)},
      {"update", withWord("update", installCommand)},
      {"rollback", rollbackCommand},
      {"uninstall", uninstallCommand},
  };
  return commands;
}

}  // namespace

const Command* findCommand(const Program& program, std::string_view word) {
  // To a program without pairing the word looks like any unknown one.
  if (word == "pair" && !program.pairs) return nullptr;
  const auto& commands = table();
  auto it = commands.find(word);
  return it == commands.end() ? nullptr : &it->second;
}

}  // namespace tavrin::cli
