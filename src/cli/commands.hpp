// The command table: each command word and what runs it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin::cli {

using Command = std::function<Result<void>(const std::vector<std::string>& args)>;

// The command for a word, or nullptr when the word is not a command.
const Command* findCommand(std::string_view word);

}  // namespace tavrin::cli
