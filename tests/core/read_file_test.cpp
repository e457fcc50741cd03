// The one reader of whole files: only regular files, never through a link it was not allowed to
// follow, never waiting on a FIFO, never more than the cap.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/read_file.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

TEST(ReadFileBytes, ReadsRegularFilesAndRefusesEverythingElse) {
  test::TempDir dir;
  test::writeFile(dir / "state.json", "{}\n");
  ASSERT_EQ(::symlink((dir / "state.json").c_str(), (dir / "link.json").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  // Sparse: one byte above the cap costs no disk space.
  test::writeFile(dir / "huge.json", "");
  ASSERT_EQ(::truncate((dir / "huge.json").c_str(), static_cast<off_t>(maxFileBytes) + 1), 0);
  // A file of exactly maxFileBytes must still be read; together with the one a byte larger, it
  // fixes the cap as inclusive.
  test::writeFile(dir / "at-cap.json", "");
  ASSERT_EQ(::truncate((dir / "at-cap.json").c_str(), static_cast<off_t>(maxFileBytes)), 0);

  struct Case {
    std::string name;
    Links links;
    std::function<bool(const Result<std::string>&)> expected;
  };
  // Builds a check that passes only for a failure with the given code. The && stops at a
  // successful read, so error() is not called on a result that holds a value.
  auto systemError = [](std::errc code) {
    return [code](const Result<std::string>& r) { return !r && r.error().systemCode() == code; };
  };
  auto holds = [](std::size_t size) {
    return [size](const Result<std::string>& r) { return r && r->size() == size; };
  };
  // The same link appears twice: refused, it reports too many symbolic link levels even though it
  // is a single link, and followed, it gives the bytes of its target. The error codes matter here,
  // because a caller can tell a missing file from a folder or an oversized one.
  const Case cases[] = {
      {"state.json", Links::refuse, [](const Result<std::string>& r) { return r && *r == "{}\n"; }},
      {"missing.json", Links::refuse, systemError(std::errc::no_such_file_or_directory)},
      {"link.json", Links::refuse, systemError(std::errc::too_many_symbolic_link_levels)},
      {"link.json", Links::follow, [](const Result<std::string>& r) { return r && *r == "{}\n"; }},
      {"folder", Links::refuse, systemError(std::errc::is_a_directory)},
      {"huge.json", Links::refuse, systemError(std::errc::file_too_large)},
      {"at-cap.json", Links::refuse, holds(maxFileBytes)},
  };
  for (const Case& c : cases) {
    auto read = readFileBytes(dir / c.name, c.links);
    EXPECT_TRUE(c.expected(read)) << c.name << (read ? "" : ": " + read.error().text());
  }
}

TEST(ReadFileBytes, RefusesAFifoAtOnce) {
  test::TempDir dir;
  Result<std::string> read;
  // Opening a FIFO for reading normally blocks until a writer appears, so the read runs inside a
  // helper that tells whether it returned. The result is stored outside the lambda for the checks
  // below.
  EXPECT_TRUE(test::returnsDespiteFifo(dir / "status.json", [&] { read = readFileBytes(dir / "status.json"); }));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "not a regular file");
}

}  // namespace
}  // namespace tavrin
