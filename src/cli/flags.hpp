// A small command-line flag module in the classic single-dash style: -flag, --flag, -flag=value,
// -flag value (not for booleans), parsing stops at the first non-flag argument or after "--".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "cli/program.hpp"

namespace tavrin::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Each returns the place the parsed value is stored; it lives as long as the flag set.
  std::string* String(const std::string& name, std::string value, std::string help);
  // A text flag whose value `check` must take: what it says of a value it refuses (nothing for
  // one it takes) is reported as a bad flag, so the command ends as for any other.
  using Check = std::function<std::optional<std::string>(const std::string&)>;
  std::string* String(const std::string& name, std::string value, std::string help, Check check);
  // A flag that may be given many times: each value `check` takes is kept, in the order given.
  std::vector<std::string>* Strings(const std::string& name, std::string help, Check check);
  bool* Bool(const std::string& name, bool value, std::string help);
  std::int64_t* Int(const std::string& name, std::int64_t value, std::string help);

  // Parses the arguments. Returns the exit code when parsing ends the command: 0 after -h/-help
  // printed the help, 2 after a bad flag was reported; errors and help go to `out`.
  std::optional<int> parse(const std::vector<std::string>& arguments, std::ostream& out);

  // What was left after the flags.
  const std::vector<std::string>& args() const { return rest_; }
  bool wasSet(const std::string& name) const;
  const std::string& name() const { return name_; }

  // "Usage of NAME:" and one entry per flag, in name order, with its type, help and default.
  void printUsage(std::ostream& out) const;

 private:
  struct Flag {
    std::variant<std::string, bool, std::int64_t, std::vector<std::string>> value;
    std::string defaultText;
    std::string help;
    bool set = false;
    Check check;
  };
  bool failWith(std::ostream& out, const std::string& message) const;

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
};

// The current user's configuration folder (or home folder) joined with the program's folder name.
std::string desktopConfigDir(const Program& program);

// The flag set every command starts from: named "PROGRAM WORD", with --config-dir.
struct CommandFlags {
  std::unique_ptr<FlagSet> flags;
  std::string* configDir;
};
CommandFlags newFlags(const Program& program, const std::string& word);

// Parses a command's flags; a parse that ends the command exits the process with its code.
void parseOrExit(FlagSet& flags, const std::vector<std::string>& arguments);

}  // namespace tavrin::cli
