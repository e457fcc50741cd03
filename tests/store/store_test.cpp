#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "store/store.hpp"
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
  EXPECT_EQ((*store)->dir(), real);
  EXPECT_EQ((*store)->role(), "connector");
  EXPECT_EQ((*store)->path(), real + "/connector.json");
  EXPECT_EQ((*store)->File("secrets.json"), real + "/secrets.json");
  EXPECT_EQ(test::fileMode(real), 0700u);
  EXPECT_TRUE(fs::is_empty(real)) << "opening the store writes no file";

  fs::create_directory_symlink(temp / "a/b/state", temp / "link");
  EXPECT_EQ(NewStore(temp / "link", "relay").value()->dir(), real);
}

TEST(NewStore, MakesARelativeDirectoryAbsolute) {
  test::TempDir temp;
  fs::path before = fs::current_path();
  fs::current_path(temp.path());
  auto store = NewStore("state/./", "relay");
  fs::current_path(before);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ((*store)->dir(), fs::canonical(temp / "state").string());
}

}  // namespace
}  // namespace tavrin
