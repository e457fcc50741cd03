/*
 * Checks that a lock file excludes holders in the same process and in other processes, and that
 * lockHeld sees both. The other processes are forked children, which report through their exit
 * code or through a byte in a pipe. The parent waits for a child to end before it relies on that
 * child's lock being gone. Exit codes and pipes carry the results because a failed check inside a
 * child would not reach the parent's test run.
 */
#include <gtest/gtest.h>
#include <signal.h>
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
  // The child has to leave through _exit. Returning would run the rest of the test a second time,
  // and its copies of the parent's objects would be destroyed, the temporary folder's among them.
  if (pid == 0) {
    auto held = lockFile(path, failAtOnce);
    ::_exit(held ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which matches neither the locked nor the refused code.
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
  // The pause gives the child time to start and reach the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  // WNOHANG returns 0 while the child is still running. A blocking wait here would hang, since the
  // child waits for the lock that this process releases on the next line.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the waiter must still be waiting";
  held->release();
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(lockInChild(path, true), 0);
}

// Asking creates nothing; a holder in this process or another counts, and one killed outright
// holds nothing any more.
TEST(LockHeld, SeesEveryHolderAndNoneOnceKilled) {
  test::TempDir dir;
  std::string path = dir / ".lock";
  auto heldNow = [&] {
    auto held = lockHeld(path);
    // A failed query is recorded as a test failure and then counts as not held.
    EXPECT_TRUE(held) << held.error().text();
    return held && *held;
  };
  EXPECT_FALSE(heldNow());
  EXPECT_FALSE(std::filesystem::exists(path));

  auto held = lockFile(path, true);
  ASSERT_TRUE(held);
  EXPECT_TRUE(heldNow());
  held->release();
  EXPECT_FALSE(heldNow());

  // The child holds the lock until killed, or until this process ends and its pipe closes.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child closes its own copy of the write end of hold; with that copy open, its read could
  // not see the pipe close when the parent ends.
  if (pid == 0) {
    ::close(hold[1]);
    auto child = lockFile(path, true);
    char byte = child ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  char byte = 0;
  // Reading the byte first makes sure that the child has the lock before anyone asks about it.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  EXPECT_TRUE(heldNow());
  ::kill(pid, SIGKILL);
  int status = 0;
  // kill returns before the child is necessarily gone. Waiting for it ensures that its files are
  // closed, and its lock with them, before the next query.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(heldNow());
  EXPECT_EQ(lockInChild(path, true), 0);
  for (int fd : {ready[0], ready[1], hold[1]}) ::close(fd);
}

// The inner scope ends before the lock is taken again, so both releases and the destruction of the
// result are over by then.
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
