/*
 * Checks against real files in a temporary directory that a state folder is made private and that
 * the install marker can be taken again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

TEST(ProtectStateDir, MakesTheFolderPrivate) {
  test::TempDir dir;
  std::string state = dir / "state";
  ::mkdir(state.c_str(), 0755);
  ASSERT_TRUE(platform::protectStateDir(state));
  EXPECT_EQ(test::fileMode(state), 0700u);
  // A folder that does not exist is reported as a failure.
  EXPECT_FALSE(platform::protectStateDir(dir / "missing"));
}

TEST(DesktopInstallMarker, CanBeTakenTwice) {
  test::TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto first = platform::desktopInstallMarker();
  ASSERT_TRUE(first);
  // Taken while `first` is still alive, so one holder must not shut out another.
  auto second = platform::desktopInstallMarker();
  EXPECT_TRUE(second);
  EXPECT_TRUE(std::filesystem::exists(dir / "TavrinRelay.marker"));
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace tavrin
