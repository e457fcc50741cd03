// The command table: each command word and what runs it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/program.hpp"
#include "core/error.hpp"

namespace tavrin::cli {

using Command = std::function<Result<void>(const Program& program, const std::vector<std::string>& args)>;

// The program's command for a word, or nullptr when the word is not one of its commands.
const Command* findCommand(const Program& program, std::string_view word);

}  // namespace tavrin::cli
