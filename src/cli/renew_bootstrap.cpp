#include "cli/renew_bootstrap.hpp"

#include <iostream>

#include "cli/flags.hpp"
#include "engine_plan/open_store.hpp"
#include "manager/auth/admin.hpp"

namespace tavrin::cli {

Result<void> renewBootstrapCommand(const Program& program, const std::vector<std::string>& args) {
  auto [flags, configDir] = newFlags(program, "renew-bootstrap");
  parseOrExit(*flags, args);
  auto store = NewStore(*configDir, program.role);
  if (!store) return fail(store.error());
  (*store)->sweepLeftovers();
  // A temporary Admin on the same directory: forcing replaces any token, even a live one, and
  // works with a password set too. A running manager reads the files on every sign-in.
  Admin admin((*store)->dir().path);
  if (auto renewed = admin.bootstrap(true); !renewed) return renewed;
  std::cout << "Renewed local bootstrap credential file; expires in 15 minutes.\n";
  return {};
}

}  // namespace tavrin::cli
