#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/durable.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWrite, CreatesMissingFoldersPrivately) {
  test::TempDir dir;
  std::string target = dir / "a/b/state.json";
  ASSERT_TRUE(atomicWrite(target, json::Value(json::Object{{"k", "v"}})));
  EXPECT_EQ(test::readFile(target), "{\n  \"k\": \"v\"\n}\n");
  EXPECT_EQ(test::fileMode(target), 0600u);
  EXPECT_EQ(test::fileMode(dir / "a"), 0700u);
  EXPECT_EQ(test::fileMode(dir / "a/b"), 0700u);
}

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  std::string target = dir / "state.json";
  test::writeFile(target, "old");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(atomicBytes(target, "new"));
  EXPECT_EQ(test::readFile(target), "new");
  EXPECT_EQ(test::fileMode(target), 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, UnencodableValueWritesNothing) {
  test::TempDir dir;
  std::string target = dir / "state.json";
  test::writeFile(target, "old");
  auto r = atomicWrite(target, json::Value(json::Array{json::Value(json::Number{"not a number"})}));
  EXPECT_FALSE(r);
  EXPECT_EQ(test::readFile(target), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, WriteFailingHalfWayKeepsTheOldFile) {
  test::TempDir dir;
  std::string target = dir / "state.json";
  test::writeFile(target, "previous contents");
  // In a child whose file size limit is 4 KiB, a 1 MiB write stops part way with EFBIG.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = atomicBytes(target, std::string(1 << 20, 'x'));
    ::_exit(r ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the write should have failed";
  EXPECT_EQ(test::readFile(target), "previous contents");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, FailsWhenTheFolderIsAFile) {
  test::TempDir dir;
  test::writeFile(dir / "plain", "x");
  EXPECT_FALSE(atomicBytes(dir / "plain/state.json", "y"));
}

}  // namespace
}  // namespace tavrin
