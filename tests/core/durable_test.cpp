#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "core/durable.hpp"
#include "support/temp_dir.hpp"

// The next `failingFolderFlushes` flushes of a folder fail with EIO; every flush goes to the
// system's own call otherwise. This program's definition takes the place of the C library's for
// the code linked into it, so the writer under test is the one the product runs.
namespace {
std::atomic<int> failingFolderFlushes{0};
std::atomic<int> folderFlushes{0};
}  // namespace

extern "C" int fsync(int fd) {
  static const auto systemFsync = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ++folderFlushes;
    if (failingFolderFlushes > 0) {
      --failingFolderFlushes;
      errno = EIO;
      return -1;
    }
  }
  return systemFsync(fd);
}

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

TEST(AtomicWrite, AFailedFolderFlushAfterTheRenameIsRetriedNotReportedAsAFailedWrite) {
  struct Case {
    int failures;
    int flushes;
    bool logged;
  };
  for (const Case c : {Case{0, 1, false}, Case{1, 2, false}, Case{2, 2, true}}) {
    test::TempDir dir;
    std::string target = dir / "last-good.json";
    test::writeFile(target, "old");
    failingFolderFlushes = c.failures;
    folderFlushes = 0;
    testing::internal::CaptureStderr();
    auto written = atomicBytes(target, "new");
    std::string log = testing::internal::GetCapturedStderr();
    failingFolderFlushes = 0;
    EXPECT_TRUE(written) << c.failures << ": " << (written ? "" : written.error().text());
    EXPECT_EQ(test::readFile(target), "new") << c.failures;
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"last-good.json"}) << c.failures;
    EXPECT_EQ(folderFlushes, c.flushes) << c.failures;
    if (c.logged) {
      EXPECT_NE(log.find("wrote " + target + " but could not flush its folder to stable storage: "), std::string::npos)
          << log;
    } else {
      EXPECT_EQ(log, "") << c.failures;
    }
  }
}

TEST(DurableFiles, AreExactlyPrivateWhateverTheUmaskAndTheOldMode) {
  test::TempDir dir;
  test::writeFile(dir / "damaged.json", "old");
  ::chmod((dir / "damaged.json").c_str(), 0644);
  mode_t previous = ::umask(0277);
  auto atomic = atomicBytes(dir / "state.json", "x");
  auto synced = writeSynced(dir / "damaged.json", "y");
  auto fresh = writeSynced(dir / "bootstrap-token", "z");
  ::umask(previous);
  ASSERT_TRUE(atomic && synced && fresh);
  for (const char* name : {"state.json", "damaged.json", "bootstrap-token"}) {
    EXPECT_EQ(test::fileMode(dir / name), 0600u) << name;
  }
}

TEST(AtomicWrite, FailsWhenTheFolderIsAFile) {
  test::TempDir dir;
  test::writeFile(dir / "plain", "x");
  EXPECT_FALSE(atomicBytes(dir / "plain/state.json", "y"));
}

}  // namespace
}  // namespace tavrin
