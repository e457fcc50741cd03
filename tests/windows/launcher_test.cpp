// The launcher's Windows calls: a hidden run whose output is captured (the probe, copied as
// tavrin-relay.exe, stands in for the program), and the windowless launcher itself starting the
// desktop command beside it; a failed run's message box, on a display, is dismissed as a person
// would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "desktop/platform.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "windows/windows_ui.hpp"

namespace tavrin {
namespace {

std::string standIn(const test::TempDir& dir) {
  std::string program = dir / "tavrin-relay.exe";
  std::filesystem::copy_file(test::builtProgram("tests/windows/windows_probe"), program);
  return program;
}

TEST(RunCaptured, CollectsBothStreamsInOrderAndTheExitStatus) {
  test::TempDir dir;
  const std::string program = standIn(dir);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string output;
  };
  for (const Case& c : std::vector<Case>{{{"desktop", "--no-browser"}, 1, "\n  desktop --no-browser \r\n"},
                                         {{"desktop", "--config-dir", "C:\\a b"}, 1, "\n  desktop --config-dir C:\\a b \r\n"},
                                         {{"desktop", "--ok"}, 0, ""},
                                         {{"desktop", "--quiet"}, 3, ""}}) {
    auto run = platform::runCaptured(program, c.args);
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->exitCode, c.exitCode) << c.args.back();
    EXPECT_EQ(run->output, c.output) << c.args.back();
  }
}

TEST(RunCaptured, AMissingProgramIsTheSystemsError) {
  test::TempDir dir;
  auto run = platform::runCaptured(dir / "tavrin-relay.exe", {"desktop"});
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().text().find("tavrin-relay.exe"), std::string::npos) << run.error().text();
}

std::string launcherBeside(const test::TempDir& dir) {
  std::string launcher = dir / "tavrin-launcher.exe";
  std::filesystem::copy_file(test::builtProgram("cmd/tavrin-launcher/tavrin-launcher"), launcher);
  return launcher;
}

TEST(Launcher, StartsTheDesktopCommandBesideItAndEndsWithItsRun) {
  test::TempDir dir;
  standIn(dir);
  auto run = test::runProcess({launcherBeside(dir), "--ok"}, {}, 30);
  EXPECT_EQ(run.exitCode, 0);
}

TEST(Launcher, AFailedRunShowsWhatItPrintedInAMessageBoxUntilItIsDismissed) {
  using namespace std::chrono_literals;
  test::TempDir dir;
  standIn(dir);
  test::BackgroundProcess launcher({launcherBeside(dir), "--no-browser"}, dir / "launcher.log");
  HWND box = test::waitForWindow(L"#32770", L"Tavrin Relay", 20s);
  ASSERT_NE(box, nullptr) << "no message box";
  EXPECT_EQ(test::messageBoxText(box), "desktop --no-browser");
  EXPECT_TRUE(launcher.running()) << "the launcher did not wait for the box";
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  ASSERT_TRUE(launcher.waitForExit(10000)) << "the launcher outlived its message box";
  EXPECT_EQ(launcher.exitCode(), 0);
}

}  // namespace
}  // namespace tavrin
