// The script that hands both interface catalogs to the page.
#include "manager/i18n/i18n_script.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "manager/i18n/embedded_catalogs.hpp"

namespace tavrin {
namespace {

constexpr std::string_view kHead = "tvnI18n.register(";
constexpr std::string_view kTail = ");\n";

TEST(I18nScript, RegistersBothCatalogsCompacted) {
  auto script = buildI18nScript();
  ASSERT_TRUE(script) << script.error().text();
  ASSERT_TRUE(script->starts_with(kHead) && script->ends_with(kTail)) << script->substr(0, 80);
  // Cuts the call's opening and its closing ");\n" away, leaving the bare JSON object.
  const std::string_view object =
      std::string_view(*script).substr(kHead.size(), script->size() - kHead.size() - kTail.size());
  EXPECT_TRUE(object.starts_with("{\"en\":{")) << object.substr(0, 40);
  // The first line feed is also the last character, so the object itself holds none.
  EXPECT_EQ(script->find('\n'), script->size() - 1);

  auto decoded = decodeJSON(object);
  ASSERT_TRUE(decoded) << decoded.error().text();
  ASSERT_TRUE(decoded->isObject());
  EXPECT_EQ(decoded->object()->size(), 2u);
  for (const char* locale : {"en", "zh-CN"}) {
    auto file = decodeJSON(*embeddedCatalog(std::string("i18n/") + locale + "/ui.json"));
    ASSERT_TRUE(file);
    ASSERT_NE(decoded->find(locale), nullptr) << locale;
    // Compares decoded values, so the blanks dropped by compacting make no difference.
    EXPECT_EQ(*decoded->find(locale), *file) << locale;
  }
  // Blanks inside texts stay; the groups keep the order of the catalog file.
  const std::size_t chinese = object.find(",\"zh-CN\":{");
  ASSERT_NE(chinese, std::string_view::npos);
  EXPECT_NE(object.find("\"quit\":\"Quit Relay\""), std::string_view::npos);
  EXPECT_LT(object.find("\"title\":"), object.find("\"desktop\":"));
  // find() gives first occurrences, and "en" opens the object. Positions below that of "zh-CN"
  // therefore lie in the English catalog, and a missing key would give npos and fail the
  // comparison.
  EXPECT_LT(object.find("\"desktop\":"), chinese);
}

}  // namespace
}  // namespace tavrin
