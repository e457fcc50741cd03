// The store as the programs and the tests open it: its plans read and checked by the engines'
// own readers (checkEngines).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/role.hpp"
#include "store/store.hpp"

namespace tavrin {

// Opens (creating if needed) the private state directory of a role.
Result<std::unique_ptr<Store>> NewStore(const std::string& dir, Role role);
// The same for a role as text ("relay" or "connector"); any other text is refused, quoted, and
// creates nothing.
Result<std::unique_ptr<Store>> NewStore(const std::string& dir, std::string_view role);
// The relay store of a state directory, as every command of the command line opens it.
Result<std::unique_ptr<Store>> openStore(const std::string& dir);

}  // namespace tavrin
