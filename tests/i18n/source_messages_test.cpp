// The coverage test is only as good as its reading of the source: these cases hold it to the
// forms the code uses.
#include "i18n/source_messages.hpp"

#include <gtest/gtest.h>

namespace tavrin::test {
namespace {

std::vector<std::string> textsOf(std::string_view source) {
  std::vector<std::string> texts;
  for (SourceText& t : hanLiterals(source, "x.cpp")) texts.push_back(std::move(t.text));
  return texts;
}

TEST(HanLiterals, ReadsTheLiteralsAsTheCompilerWould) {
  struct Case {
    std::string_view source;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {R"(return failConfig("invalidPort", "端口须为 1–65535。", 400);)", {"端口须为 1–65535。"}},
      {R"(x = "plain"; y = "主机";)", {"主机"}},
      {R"(f("port_range 格式为 \"起始:结束\"。");)", {"port_range 格式为 \"起始:结束\"。"}},
      {"f(\"前半，\"\n   // a comment between\n   \"后半。\");", {"前半，后半。"}},
      {R"(std::string(label) + " 无效。")", {" 无效。"}},
      {"auto s = R\"x(原样 \"引号\")x\";", {"原样 \"引号\""}},
      {"// \"注释里的字\"\n/* \"也是注释\" */ int n = 1'700'000; char q = '\"'; f(\"之后\");", {"之后"}},
      {"char c = '\\''; g(\"在后面\");", {"在后面"}},
  };
  for (const Case& c : cases) EXPECT_EQ(textsOf(c.source), c.texts) << c.source;
}

TEST(HanLiterals, NamesTheLineOfEachText) {
  auto found = hanLiterals("int a;\n/* two\nlines */\nf(\"第四行\");\n", "src/x.cpp");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].where, "src/x.cpp:4");
}

}  // namespace
}  // namespace tavrin::test
