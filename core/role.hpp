// Which side a program, a state directory and a plan belong to: the relay on the public machine or
// the connector at home.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace tavrin {

enum class Role { relay, connector };

// "relay" or "connector": the role as files, flags and messages spell it.
std::string_view roleName(Role role);
// The role a text names; refused with the text quoted as a string literal.
Result<Role> parseRole(std::string_view text);

}  // namespace tavrin
