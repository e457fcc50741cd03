// The launcher with a stand-in for tavrin-relay.exe beside it (the probe, copied under that name).
#include <gtest/gtest.h>

#include <filesystem>

#include "launch.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

TEST(Launcher, RunsTheDesktopCommandAndShowsWhatAFailedRunPrinted) {
  test::TempDir dir;
  std::filesystem::copy_file(test::builtProgram("tests/windows/windows_probe"), dir / "tavrin-relay.exe");

  // What both streams printed, in order, without the blanks around it.
  EXPECT_EQ(launcher::launch(dir.path(), {"--no-browser"}), "desktop --no-browser");
  EXPECT_EQ(launcher::launch(dir.path(), {"--config-dir", "C:\\a b"}), "desktop --config-dir C:\\a b");
  EXPECT_EQ(launcher::launch(dir.path(), {"--ok"}), std::nullopt);
  EXPECT_EQ(launcher::launch(dir.path(), {"--quiet"}), "exit status 3");
}

TEST(Launcher, AMissingProgramShowsTheSystemsError) {
  test::TempDir dir;
  auto shown = launcher::launch(dir.path(), {});
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("tavrin-relay.exe"), std::string::npos) << *shown;
}

}  // namespace
}  // namespace tavrin
