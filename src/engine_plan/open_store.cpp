#include "engine_plan/open_store.hpp"

#include "engine_plan/plan_check.hpp"

namespace tavrin {

Result<std::unique_ptr<Store>> NewStore(const std::string& dir, Role role) { return openStoreWith(dir, role, checkEngines); }

Result<std::unique_ptr<Store>> NewStore(const std::string& dir, std::string_view role) {
  auto parsed = parseRole(role);
  if (!parsed) return fail(parsed.error());
  return NewStore(dir, *parsed);
}

Result<std::unique_ptr<Store>> openStore(const std::string& dir) { return NewStore(dir, Role::relay); }

}  // namespace tavrin
