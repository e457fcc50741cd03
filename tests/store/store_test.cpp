#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "engine_plan/open_store.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

TEST(NewStore, RefusesAnUnknownRoleQuotingIt) {
  test::TempDir temp;
  for (const auto& [role, text] : std::vector<std::pair<std::string, std::string>>{
           {"home", R"(unknown role "home")"},
           {"", R"(unknown role "")"},
           {"a\"b\n\x01", R"(unknown role "a\"b\n\x01")"},
       }) {
    auto store = NewStore(temp / "state", role);
    ASSERT_FALSE(store) << role;
    EXPECT_EQ(store.error().text(), text);
    EXPECT_EQ(store.error().configError(), nullptr);
  }
  EXPECT_FALSE(fs::exists(temp / "state")) << "a refused role creates nothing";
}

TEST(NewStore, CreatesAPrivateDirectoryAndResolvesLinks) {
  test::TempDir temp;
  auto store = NewStore(temp / "a/b/state", "connector");
  ASSERT_TRUE(store) << store.error().text();
  std::string real = fs::canonical(temp / "a/b/state").string();
  EXPECT_EQ((*store)->dir().path, real);
  EXPECT_EQ(roleName((*store)->dir().role), "connector");
  EXPECT_EQ((*store)->dir().document(), real + "/connector.json");
  EXPECT_EQ((*store)->dir().file("secrets.json"), real + "/secrets.json");
  EXPECT_EQ(test::fileMode(real), 0700u);
  EXPECT_TRUE(fs::is_empty(real)) << "opening the store writes no file";

  fs::create_directory_symlink(temp / "a/b/state", temp / "link");
  EXPECT_EQ(NewStore(temp / "link", "relay").value()->dir().path, real);
}

// Leftovers of writers killed mid-write: opening the store (as a reading command does) leaves them;
// the sweep of a writing command removes those of the program's own files, the TLS folder's too.
// Temporary-looking names of any other file stay, and so does a temporary file young enough for
// its writer to be at work.
TEST(Store, SweepsTheLeftoversOfItsOwnFilesOnly) {
  test::TempDir temp;
  const std::string state = temp / "state";
  fs::create_directories(state + "/tls");
  const std::string digest(64, 'a');
  const std::vector<std::string> leftovers{".secrets.json-756893228", ".relay.json-1", ".revision.json-42",
                                           ".relay.backup.json-3", ".last-good.json-8", ".bootstrap-token-0",
                                           ".desktop.json-11", "tls/." + digest + ".crt-99", "tls/." + digest + ".key-7"};
  const std::vector<std::string> kept{".lock", ".relay.json-x", "relay.json-5", ".notes-2024", ".foo-789",
                                      ".connector.json-3", ".relay.damaged.1.json-2", "tls/." + digest + ".crt-",
                                      "tls/.notes.crt-3", "tls/.ABC.key-4", "tls/a.crt"};
  for (const auto& name : leftovers) test::writeFile(state + "/" + name, "{}");
  for (const auto& name : kept) test::writeFile(state + "/" + name, "{}");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& entry : fs::recursive_directory_iterator(state)) fs::last_write_time(entry.path(), old);
  test::writeFile(state + "/.status.json-7", "{}");

  auto store = NewStore(state, "relay");
  ASSERT_TRUE(store) << store.error().text();
  for (const auto& name : leftovers) EXPECT_TRUE(fs::exists(state + "/" + name)) << "opening removed " << name;

  (*store)->sweepLeftovers();
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(state + "/" + name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(state + "/" + name)) << name;
  EXPECT_TRUE(fs::exists(state + "/.status.json-7"));
}

TEST(NewStore, MakesARelativeDirectoryAbsolute) {
  test::TempDir temp;
  fs::path before = fs::current_path();
  fs::current_path(temp.path());
  auto store = NewStore("state/./", "relay");
  fs::current_path(before);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ((*store)->dir().path, fs::canonical(temp / "state").string());
}

}  // namespace
}  // namespace tavrin
