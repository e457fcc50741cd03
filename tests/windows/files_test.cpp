// What the durable writes and locks must do on Windows, where the system's own rename refuses an
// existing target, files open in text mode unless told, and locks belong to handles.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/durable.hpp"
#include "core/lock.hpp"
#include "core/read_file.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

TEST(WindowsFiles, AtomicBytesReplacesAnExistingFileByteForByte) {
  test::TempDir dir;
  std::string target = dir / "a/b/state.json";
  ASSERT_TRUE(atomicBytes(target, "first\n"));
  // Line feeds stay line feeds, and a NUL or a Ctrl-Z in the middle does not end the file.
  std::string bytes("line\r\nnext\n\x1a\0tail\n", 17);
  ASSERT_TRUE(atomicBytes(target, bytes));
  EXPECT_EQ(test::readFile(target), bytes);
  auto read = readFileBytes(target);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, bytes);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "a/b")) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
}

TEST(WindowsFiles, LockFileExcludesASecondOpenUntilReleased) {
  test::TempDir dir;
  std::string path = dir / ".lock";
  auto first = lockFile(path, true);
  ASSERT_TRUE(first) << first.error().text();
  auto second = lockFile(path, true);
  EXPECT_FALSE(second);
  first->release();
  auto third = lockFile(path, true);
  EXPECT_TRUE(third);
}

// Windows can only tell by trying the lock: asking must give it back at once, and must see a
// holder that is another open in this process.
TEST(WindowsFiles, LockHeldSeesAHolderAndGivesTheLockBack) {
  test::TempDir dir;
  std::string path = dir / ".lock";
  auto missing = lockHeld(path);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(std::filesystem::exists(path));

  auto first = lockFile(path, true);
  ASSERT_TRUE(first) << first.error().text();
  auto held = lockHeld(path);
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_TRUE(*held);
  first->release();

  auto free = lockHeld(path);
  ASSERT_TRUE(free) << free.error().text();
  EXPECT_FALSE(*free);
  auto taken = lockFile(path, true);
  EXPECT_TRUE(taken) << "asking gave the lock back";
}

TEST(WindowsFiles, WritingIntoAMissingDeepFolderCreatesIt) {
  test::TempDir dir;
  ASSERT_TRUE(atomicWrite(dir / "x/y/z/doc.json", json::Value(json::Object{{"k", "v"}})));
  EXPECT_EQ(test::readFile(dir / "x/y/z/doc.json"), "{\n  \"k\": \"v\"\n}\n");
}

}  // namespace
}  // namespace tavrin
