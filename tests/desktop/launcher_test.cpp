// The launcher, copied into a folder of its own beside a stand-in for the main program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "desktop/desktop_fixture.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// The launcher starts the tavrin-relay in its own folder, so each test copies it into a fresh one.
// The folder name has a blank, which puts paths with spaces to the test in every run.
class Launcher : public ::testing::Test {
 protected:
  Launcher() : recorders_(root_ / "bin") {
    fs::create_directories(folder_);
    fs::copy_file(test::builtProgram("cmd/tavrin-launcher/tavrin-launcher"), launcher_);
    recorders_.add("zenity");
  }
  // The stand-in records its arguments like the recorders do, then runs `then`.
  void standIn(const std::string& then) {
    test::Recorders beside(folder_);
    beside.add("tavrin-relay", then);
  }
  test::ProcessResult launch(const std::vector<std::string>& args, const std::string& display = "") {
    std::vector<std::string> argv{launcher_};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::runProcess(argv, {{"PATH", recorders_.path()}, {"DISPLAY", display}, {"WAYLAND_DISPLAY", ""}});
  }
  std::vector<std::vector<std::string>> relayCalls() const { return test::Recorders(folder_).calls("tavrin-relay"); }

  test::TempDir root_;
  const std::string folder_ = root_ / "Tavrin Relay";
  const std::string launcher_ = folder_ + "/tavrin-launcher";
  test::Recorders recorders_;
};

TEST_F(Launcher, PassesItsArgumentsOnAfterDesktopAndStaysQuietOnSuccess) {
  standIn("echo 'page opened'");
  // A display is given so that a box could be shown; its absence then means the launcher chose to
  // stay quiet.
  auto run = launch({"--no-browser"}, ":99");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(relayCalls(), (std::vector<std::vector<std::string>>{{"desktop", "--no-browser"}}));
  EXPECT_TRUE(recorders_.calls("zenity").empty());

  ASSERT_EQ(launch({}).exitCode, 0);
  // The calls file grows over both runs, so the newest call is the last.
  EXPECT_EQ(relayCalls().back(), std::vector<std::string>{"desktop"});
}

TEST_F(Launcher, ShowsWhatAFailedRunPrintedTrimmed) {
  const std::string line = "Operation failed: Relay did not start; see " + folder_ + "/desktop.log";
  // The blank line, indentation and trailing newlines around the text are what the launcher has to
  // trim.
  standIn("printf '\\n  %s\\n\\n' '" + line + "' >&2; exit 1");
  auto shown = launch({}, ":99");
  // The launcher ends with 0 even though the program ended with 1; the message alone reports the
  // failure.
  EXPECT_EQ(shown.exitCode, 0);
  auto boxes = recorders_.calls("zenity");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], (std::vector<std::string>{"--error", "--title=Tavrin Relay", "--no-markup", "--text=" + line}));

  // Without a display the text goes to standard error.
  auto printed = launch({});
  EXPECT_EQ(printed.exitCode, 0);
  EXPECT_EQ(printed.err, line + "\n");
  // Still the one box from the first launch, so the second opened none.
  EXPECT_EQ(recorders_.calls("zenity").size(), 1u);
}

TEST_F(Launcher, AFailureWithoutOutputShowsTheFailureItself) {
  standIn("exit 3");
  EXPECT_EQ(launch({}).err, "tavrin-relay ended with exit status 3\n");

  // With the program gone, starting it fails, and the message names the path and the system's
  // reason instead of an exit status.
  fs::remove(folder_ + "/tavrin-relay");
  auto missing = launch({"--no-browser"});
  EXPECT_EQ(missing.exitCode, 0);
  EXPECT_EQ(missing.err, "start " + folder_ + "/tavrin-relay: No such file or directory\n");
}

}  // namespace
}  // namespace tavrin
