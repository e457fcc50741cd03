/*
 * Parses command-line flags into typed values. A command registers its flags and keeps the
 * pointers it gets back; parse then writes through to the same storage, so the pointers show the
 * defaults before it and the given values after it. Flags come first, and what follows them is
 * kept as the remaining arguments. newFlags prepares a set with the flag for the configuration
 * directory, and parseOrExit ends the process on help or a mistake.
 */
#include "cli/flags.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

namespace tavrin::cli {
namespace {

// Only these exact spellings count; "yes" or "tRue" gives nothing, which the parser reports as an
// error.
std::optional<bool> parseBool(const std::string& s) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Decimal, or 0x / 0o / 0b / leading-0 octal, with an optional sign.
std::optional<std::int64_t> parseInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  // strtoll reports overflow only through errno and never clears it, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  // The end must be the string's own end, so "12x" is refused, as is 9223372036854775808, which is
  // one too large.
  if (errno != 0 || end != s.c_str() + s.size()) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string* FlagSet::String(const std::string& name, std::string value, std::string help) {
  return String(name, std::move(value), std::move(help), {});
}

std::string* FlagSet::String(const std::string& name, std::string value, std::string help, Check check) {
  // The value is stored twice: as the current value and as the default's text, which the usage
  // shows even after parsing has changed the value.
  auto flag = std::make_unique<Flag>(Flag{value, value, std::move(help), false, std::move(check)});
  auto* place = &std::get<std::string>(flag->value);
  // Each flag has its own heap allocation, so the returned pointer survives later registrations.
  // Registering the same name again destroys the old flag and its pointer's target.
  flags_[name] = std::move(flag);
  return place;
}

// Each use of the flag appends one value, so a repeated flag collects them in order; the check
// sees every value by itself.
std::vector<std::string>* FlagSet::Strings(const std::string& name, std::string help, Check check) {
  auto flag = std::make_unique<Flag>(Flag{std::vector<std::string>{}, "", std::move(help), false, std::move(check)});
  auto* place = &std::get<std::vector<std::string>>(flag->value);
  flags_[name] = std::move(flag);
  return place;
}

bool* FlagSet::Bool(const std::string& name, bool value, std::string help) {
  auto flag = std::make_unique<Flag>(Flag{value, value ? "true" : "false", std::move(help), false, {}});
  auto* place = &std::get<bool>(flag->value);
  flags_[name] = std::move(flag);
  return place;
}

std::int64_t* FlagSet::Int(const std::string& name, std::int64_t value, std::string help) {
  auto flag = std::make_unique<Flag>(Flag{value, std::to_string(value), std::move(help), false, {}});
  auto* place = &std::get<std::int64_t>(flag->value);
  flags_[name] = std::move(flag);
  return place;
}

// Tells a flag that was given from one left alone, even when the given value equals the default.
bool FlagSet::wasSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second->set;
}

bool FlagSet::failWith(std::ostream& out, const std::string& message) const {
  out << message << "\n";
  printUsage(out);
  return false;
}

void FlagSet::printUsage(std::ostream& out) const {
  out << "Usage of " << name_ << ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string help = flag->help;
    std::string type;
    // A `back-quoted` word in the help names the value, as in "load `file`".
    if (auto open = help.find('`'); open != std::string::npos) {
      if (auto close = help.find('`', open + 1); close != std::string::npos) {
        type = help.substr(open + 1, close - open - 1);
        help = help.substr(0, open) + type + help.substr(close + 1);
      }
    }
    // A boolean flag gets no type name, because it needs no value.
    if (type.empty()) {
      if (std::holds_alternative<std::string>(flag->value)) type = "string";
      if (std::holds_alternative<std::vector<std::string>>(flag->value)) type = "value";
      if (std::holds_alternative<std::int64_t>(flag->value)) type = "int";
    }
    std::string line = "  -" + name;
    if (!type.empty()) line += " " + type;
    // A line of at most four characters, such as "  -h", keeps its help beside it; longer ones
    // continue on the next line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) {
      line.push_back(c);
      if (c == '\n') line += "    \t";
    }
    // Empty, false and zero defaults are left out as saying nothing.
    bool zero = flag->defaultText.empty() || flag->defaultText == "false" || flag->defaultText == "0";
    if (!zero) {
      line += " (default " +
              (std::holds_alternative<std::string>(flag->value) ? quoted(flag->defaultText) : flag->defaultText) + ")";
    }
    out << line << "\n";
  }
}

// Returns nothing on success, 0 after printing help and 2 on a mistake. Flags are stored as they
// are met, so those before a mistake keep their new values.
std::optional<int> FlagSet::parse(const std::vector<std::string>& arguments, std::ostream& out) {
  std::size_t i = 0;
  while (i < arguments.size()) {
    const std::string& s = arguments[i];
    // A lone "-" or a word without a dash ends the flags and stays among the remaining arguments.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      failWith(out, "bad flag syntax: " + s);
      return 2;
    }
    ++i;
    std::optional<std::string> value;
    // Splits at the first equals sign: "--output=a=b" gives the name "output" and the value "a=b",
    // and "--output=" gives an empty value, which still counts as given.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when no flag of that name is registered, so a command can define its own.
      if (name == "help" || name == "h") {
        printUsage(out);
        return 0;
      }
      failWith(out, "flag provided but not defined: -" + name);
      return 2;
    }
    Flag& flag = *it->second;
    if (auto* b = std::get_if<bool>(&flag.value)) {
      // A boolean never takes the next argument: in "-no-tray false" the flag becomes true and
      // "false" ends the flags. Turning it off needs "-no-tray=false".
      auto parsed = value ? parseBool(*value) : std::optional<bool>(true);
      if (!parsed) {
        failWith(out, "invalid boolean value " + quoted(*value) + " for -" + name + ": parse error");
        return 2;
      }
      *b = *parsed;
    } else {
      // The next argument is taken whatever it looks like, so "-output -x" sets the output to
      // "-x".
      if (!value && i < arguments.size()) value = arguments[i++];
      if (!value) {
        failWith(out, "flag needs an argument: -" + name);
        return 2;
      }
      auto* str = std::get_if<std::string>(&flag.value);
      auto* list = std::get_if<std::vector<std::string>>(&flag.value);
      if (str != nullptr || list != nullptr) {
        // The check runs before storing, so a refused value never replaces the current one.
        if (auto refused = flag.check ? flag.check(*value) : std::nullopt) {
          failWith(out, "invalid value " + quoted(*value) + " for flag -" + name + ": " + *refused);
          return 2;
        }
        if (str != nullptr) *str = *value;
        if (list != nullptr) list->push_back(*value);
      } else {
        auto parsed = parseInt(*value);
        if (!parsed) {
          failWith(out, "invalid value " + quoted(*value) + " for flag -" + name + ": parse error");
          return 2;
        }
        std::get<std::int64_t>(flag.value) = *parsed;
      }
    }
    flag.set = true;
  }
  rest_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  return std::nullopt;
}

CommandFlags newFlags(const Program& program, const std::string& word) {
  auto flags = std::make_unique<FlagSet>(std::string(program.name) + " " + word);
  std::string* configDir =
      flags->String("config-dir", desktopConfigDir(program), "private configuration directory");
  // The pointer refers to storage in the heap-held set, so moving the owner leaves it valid; it
  // must not be used after the set is gone.
  return CommandFlags{std::move(flags), configDir};
}

// Returns only when parsing succeeded. Help ends the process too, with code 0 and its text on
// standard error.
void parseOrExit(FlagSet& flags, const std::vector<std::string>& arguments) {
  std::ostringstream out;
  auto code = flags.parse(arguments, out);
  if (!code) return;
  std::string text = out.str();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(*code);
}

}  // namespace tavrin::cli
