/*
 * Checks that files are replaced whole or left alone, that they end up private, and that the
 * temporary files of interrupted writers can be recognised and swept. The fsync defined here sees
 * the writer's flushes, and the atomics beside it make folder flushes fail, count them, or kill
 * the process at a file flush. The size limit and the kill are applied in forked children, so the
 * parent can inspect the folder afterwards. The sweep test starts from the leftover of such a
 * killed child.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/durable.hpp"
#include "core/durable_sweep.hpp"
#include "support/temp_dir.hpp"

// The next `failingFolderFlushes` flushes of a folder fail with EIO; every flush goes to the
// system's own call otherwise. This program's definition takes the place of the C library's for
// the code linked into it, so the writer under test is the one the product runs.
namespace {
// Each failed folder flush uses up one. A test that sets this has to put it back to 0, or unused
// failures would reach the tests after it.
std::atomic<int> failingFolderFlushes{0};
std::atomic<int> folderFlushes{0};
// Set in a child: the writer is killed as it flushes a file, between writing and renaming it.
std::atomic<bool> killAtFileFlush{false};
}  // namespace

// C linkage gives this the plain name that the writer's call is bound to. Files and folders are
// told apart by fstat, because the descriptor is all that fsync receives.
extern "C" int fsync(int fd) {
  // RTLD_NEXT looks past this program for the next definition; an ordinary lookup could find this
  // very function and recurse without end.
  static const auto systemFsync = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  struct stat st{};
  // SIGKILL cannot be caught, so none of the writer's cleanup runs and the temporary file stays.
  if (killAtFileFlush && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::raise(SIGKILL);
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    // Counted before the failure is decided, so failed attempts are included in the total.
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

// Directory order is unspecified, so the names are sorted to be comparable. Hidden files are
// listed too, which is how a forgotten temporary file shows up.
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
  // The old file is readable by others, so the 0600 below shows that the mode is not taken over
  // from the file being replaced.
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
  // A Number can be built from any text, so the bad literal is noticed only when the value is
  // encoded.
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
    // SIGXFSZ is ignored above because its default action would kill the child before the write
    // could return an error. The limit applies to the child alone.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Exit code 3 stands for the expected failure and 0 for an unexpected success. _exit keeps the
    // child from running the test program's own shutdown.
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
  // One failure costs a second flush and stays silent. With two failures there are still two
  // flushes, so there is a single retry, and then the problem is logged. The write counts as
  // successful throughout, since the rename has already put the new contents in place.
  for (const Case c : {Case{0, 1, false}, Case{1, 2, false}, Case{2, 2, true}}) {
    test::TempDir dir;
    std::string target = dir / "last-good.json";
    test::writeFile(target, "old");
    failingFolderFlushes = c.failures;
    folderFlushes = 0;
    testing::internal::CaptureStderr();
    auto written = atomicBytes(target, "new");
    std::string log = testing::internal::GetCapturedStderr();
    // Reset before the expectations, so that a failure the writer did not use up cannot spill
    // over.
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
  // This umask takes even the owner's write permission: 0600 becomes 0400 on creation, so only a
  // mode set explicitly can end up as 0600. The umask belongs to the whole process and is restored
  // before the assertion, which may leave the test early.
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

// What a writer killed between writing and renaming leaves behind: a hidden file of the writer's
// temporary form, holding everything it was writing, beside the untouched target.
std::string leftoverOfAKilledWriter(const test::TempDir& dir, const std::string& target) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Set after the fork, so it changes only the child's copy and the parent's flushes go on as
    // usual.
    killAtFileFlush = true;
    (void)atomicBytes(dir / target, "the new secrets");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A writer that did not flush its file would reach _exit and fail here, so this also proves that
  // the flush takes place.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer should have been killed";
  // Takes the first name that is not the target, so the folder must hold nothing else when this is
  // called.
  for (const std::string& name : entries(dir.path())) {
    if (name != target) return name;
  }
  ADD_FAILURE() << "the killed writer left nothing behind";
  return "";
}

// An assertion returns only from this helper, not from the calling test, and it requires the
// function to return void.
void backdate(const std::string& path, std::chrono::seconds by) {
  std::error_code ec;
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - by, ec);
  ASSERT_FALSE(ec) << path << ": " << ec.message();
}

TEST(TemporaryNames, TheWritersNamesAndOnlyThoseHaveTheForm) {
  // Ten digits are refused below, so the last two numbers show that a longer random value is
  // brought down to fit the form.
  for (std::uint64_t random : {0ull, 7ull, 999999999ull, 1000000000ull, 18446744073709551615ull}) {
    const std::string name = temporaryNameOf("relay.json", random);
    EXPECT_EQ(temporaryTargetOf(name), "relay.json") << name;
    EXPECT_TRUE(name.starts_with(".relay.json-")) << name;
  }
  // The split is at the last dash: ".bootstrap-token-0" belongs to "bootstrap-token", not to
  // "bootstrap".
  for (const auto& [name, target] : std::vector<std::pair<const char*, const char*>>{
           {".secrets.json-756893228", "secrets.json"},
           {".bootstrap-token-0", "bootstrap-token"},
           {".a-1", "a"},
           {".x.crt-12", "x.crt"},
       }) {
    EXPECT_EQ(temporaryTargetOf(name), target) << name;
  }
  // The suffix must be one to nine digits, with no sign, blank or leading zero, though a lone 0 is
  // fine. The leading dot, the dash and a name between them are required as well.
  for (const char* name :
       {"relay.json-123", ".relay.json-", ".relay.json-12a", ".relay.json-1234567890", ".relay.json-0123", ".-123",
        ".relay.json.123", ".relay.json", "relay.json", ".lock", ".relay.json-+1", ".relay.json- 1", ""}) {
    EXPECT_EQ(temporaryTargetOf(name), std::nullopt) << name;
  }
}

TEST(SweepTemporaryFiles, RemovesOldLeftoversOfTheWriterAndNothingElse) {
  test::TempDir dir;
  const std::string killed = leftoverOfAKilledWriter(dir, "secrets.json");
  ASSERT_FALSE(killed.empty());
  EXPECT_EQ(test::readFile(dir / killed), "the new secrets");
  EXPECT_EQ(temporaryTargetOf(killed), "secrets.json") << killed;

  test::TempDir outside;
  test::writeFile(outside / "target", "kept");
  const std::vector<std::string> leftovers{killed, ".relay.json-756893228", ".relay.backup.json-0",
                                           ".bootstrap-token-42"};
  // Temporary names of files the program never writes are someone else's, as are other forms.
  const std::vector<std::string> lookAlikes{".notes-2024",   ".foo-789",       ".relay.json.bak-5",
                                            "relay.json-123", ".relay.json-",  ".relay.json-12a",
                                            ".relay.json-1234567890", ".relay.json-0123", ".-123",
                                            "relay.json",    ".lock"};
  for (const std::string& name : leftovers) test::writeFile(dir / name, "left over");
  for (const std::string& name : lookAlikes) test::writeFile(dir / name, "someone's file");
  // Only regular files go: not a folder or a link of that form, nor what a link points to.
  std::filesystem::create_directory(dir / ".cache.json-5");
  std::filesystem::create_symlink(outside / "target", dir / ".link.json-6");
  // Ages everything present so far, look-alikes included, so that those are spared for their names
  // and not for their youth. The file written after this loop keeps its fresh time.
  for (const std::string& name : entries(dir.path())) backdate(dir / name, std::chrono::minutes(11));
  // A writer of this file may still be at work: it is too young to be a leftover.
  test::writeFile(dir / ".revision.json-99", "being written");

  // Cache, link and revision names are accepted here on purpose: those entries must survive
  // because of their type or age, not because the name is unknown.
  const WrittenHere written = [](std::string_view name) {
    return name == "secrets.json" || name == "relay.json" || name == "relay.backup.json" || name == "bootstrap-token" ||
           name == "revision.json" || name == "cache.json" || name == "link.json";
  };
  EXPECT_EQ(sweepTemporaryFiles(dir.path(), written), leftovers.size());
  std::vector<std::string> kept = lookAlikes;
  // The combined list is sorted again because entries() returns its names in order. An exact match
  // shows both that nothing else was removed and that no leftover remains.
  kept.insert(kept.end(), {".cache.json-5", ".link.json-6", ".revision.json-99"});
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(entries(dir.path()), kept);
  EXPECT_EQ(test::readFile(outside / "target"), "kept");

  // A missing folder is nothing to sweep.
  EXPECT_EQ(sweepTemporaryFiles(dir / "missing", written), 0u);
}

}  // namespace
}  // namespace tavrin
