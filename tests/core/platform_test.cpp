/*
 * Runs the platform functions, and the file and lock writers that depend on them, against
 * temporary folders and checks the modes, owners and marker file left on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/durable.hpp"
#include "core/lock.hpp"
#include "core/platform/platform.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

TEST(ProtectStateDir, MakesTheFolderPrivate) {
  test::TempDir dir;
  std::string state = dir / "state";
  ::mkdir(state.c_str(), 0755);
  ASSERT_TRUE(platform::protectStateDir(state));
  EXPECT_EQ(test::fileMode(state), 0700u);
  // A folder that does not exist is an error.
  EXPECT_FALSE(platform::protectStateDir(dir / "missing"));
}

TEST(StateFilesWrittenByRoot, BelongToTheDirectoryOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root writes into another user's directory";
  test::TempDir dir;
  std::string service = dir / "service";
  ::mkdir(service.c_str(), 0700);
  // The folder changes hands before anything is written, so root creates both files inside a
  // folder owned by user 65534. Without the handover they would belong to user 0.
  ASSERT_EQ(::chown(service.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(platform::protectStateDir(service));
  ASSERT_TRUE(atomicBytes(service + "/status.json", "{}\n"));
  auto held = lockFile(service + "/.lock", true);
  ASSERT_TRUE(held);
  for (const char* name : {"/status.json", "/.lock"}) {
    struct stat st{};
    ASSERT_EQ(::stat((service + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << name;
  }
}

TEST(DesktopInstallMarker, CanBeTakenTwice) {
  test::TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto first = platform::desktopInstallMarker();
  ASSERT_TRUE(first);
  // The first result is still in scope, so this call meets a marker file that already exists.
  auto second = platform::desktopInstallMarker();
  EXPECT_TRUE(second);
  EXPECT_TRUE(std::filesystem::exists(dir / "TavrinRelay.marker"));
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace tavrin
