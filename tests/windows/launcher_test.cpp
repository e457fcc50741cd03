// The launcher's Windows calls: a hidden run whose output is captured (the probe, copied as
// tavrin-relay.exe, stands in for the program), and the windowless launcher itself starting the
// desktop command beside it. A failed run's message box waits for a person, so the launcher is
// run here only on a run that succeeds.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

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

TEST(Launcher, StartsTheDesktopCommandBesideItAndEndsWithItsRun) {
  test::TempDir dir;
  standIn(dir);
  std::string launcher = dir / "tavrin-launcher.exe";
  std::filesystem::copy_file(test::builtProgram("cmd/tavrin-launcher/tavrin-launcher"), launcher);
  auto run = test::runProcess({launcher, "--ok"}, {}, 30);
  EXPECT_EQ(run.exitCode, 0);
}

}  // namespace
}  // namespace tavrin
