#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/lock.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

TEST(LockFile, ExcludesASecondOpenInTheSameProcess) {
  test::TempDir dir;
  std::string path = dir / ".lock";
  auto first = lockFile(path, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(test::fileMode(path), 0600u);
  auto second = lockFile(path, true);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().systemCode());
  first->release();
  auto third = lockFile(path, true);
  EXPECT_TRUE(third);
  third->release();
  EXPECT_TRUE(std::filesystem::exists(path)) << "the lock file is never deleted";
}

// The child reports by exit code: 0 locked, 1 refused.
int lockInChild(const std::string& path, bool failAtOnce) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto held = lockFile(path, failAtOnce);
    ::_exit(held ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LockFile, ExcludesAnotherProcessUntilReleased) {
  test::TempDir dir;
  std::string path = dir / ".lock";
  auto held = lockFile(path, true);
  ASSERT_TRUE(held);
  EXPECT_EQ(lockInChild(path, true), 1);

  // A waiting locker in another process gets the lock once this one lets go.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto waited = lockFile(path, false);
    ::_exit(waited ? 0 : 1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the waiter must still be waiting";
  held->release();
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(lockInChild(path, true), 0);
}

TEST(LockFile, ReleaseRunsOnce) {
  test::TempDir dir;
  std::string path = dir / ".lock";
  {
    auto held = lockFile(path, true);
    ASSERT_TRUE(held);
    held->release();
    held->release();
  }
  auto again = lockFile(path, true);
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace tavrin
