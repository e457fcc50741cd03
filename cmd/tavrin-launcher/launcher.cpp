#include "launcher.hpp"

#include <filesystem>

#include "desktop/platform.hpp"

namespace tavrin::launcher {
namespace {

std::string trimmed(const std::string& text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

int runLauncher(const std::vector<std::string>& args) {
  auto self = platform::ownExecutable();
  if (!self) {
    platform::showErrorMessage(self.error().text());
    return 0;
  }
  const std::string program =
      (std::filesystem::path(*self).parent_path() / platform::executableName("tavrin-relay")).string();
  std::vector<std::string> argv{"desktop"};
  argv.insert(argv.end(), args.begin(), args.end());

  auto run = platform::runCaptured(program, argv);
  if (!run) {
    platform::showErrorMessage(run.error().text());
  } else if (run->exitCode != 0) {
    std::string printed = trimmed(run->output);
    if (printed.empty()) {
      printed = run->exitCode < 0 ? "tavrin-relay was ended by a signal"
                                  : "tavrin-relay ended with exit status " + std::to_string(run->exitCode);
    }
    platform::showErrorMessage(printed);
  }
  return 0;
}

}  // namespace tavrin::launcher
