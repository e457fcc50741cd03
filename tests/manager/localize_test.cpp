// Answers for English readers: the language choice from Accept-Language and the rewriting of
// the human-readable texts of a JSON answer.
#include "manager/i18n/localize.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(PrefersEnglish, TheFirstUsableTagDecides) {
  struct Case {
    std::string_view header;
    bool english;
  };
  const Case cases[] = {
      {"", false},
      {"*", false},
      {" , ;q=1, *;q=0.5", false},
      {"en", true},
      {"en-US,en;q=0.9,zh-CN;q=0.8", true},
      {"zh-CN,zh;q=0.9,en;q=0.8", false},
      {"ZH-tw", false},
      {"  Zh ;q=0.1, en", false},
      {"*, en", true},
      {", *;q=0.1, zh-Hans", false},
      {"fr-FR", true},
      {"ja;q=0.9, zh", true},
  };
  for (const Case& c : cases) EXPECT_EQ(prefersEnglish(c.header), c.english) << '"' << c.header << '"';
}

TEST(ContainsHan, FindsHanCharactersOnly) {
  struct Case {
    std::string_view text;
    bool han;
  };
  const Case cases[] = {
      {"", false},          {"plain ascii", false},  {"中", true},        {"日本語のかな", true},
      {"ひらがな", false},  {"한국어", false},       {"“quotes” — …", false}, {"\xff\xfe中", true},
      {"𠀀", true},        {"\xe4\xb8", false},     {"々", true},         {"，。：", false},
  };
  for (const Case& c : cases) EXPECT_EQ(containsHan(c.text), c.han) << c.text;
}

class LocalizeJSON : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto loaded = loadMessageCatalog("i18n/en/server.json");
    ASSERT_TRUE(loaded) << loaded.error().text();
    catalog_ = new MessageCatalog(std::move(*loaded));
  }
  static void TearDownTestSuite() { delete catalog_; }
  static const MessageCatalog* catalog_;
};
const MessageCatalog* LocalizeJSON::catalog_ = nullptr;

TEST_F(LocalizeJSON, RewritesOnlyMessageDetailAndErrorTexts) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {R"({"error":"conflict","message":"配置已保存，尚未应用。"})",
       R"({"error":"conflict","message":"Configuration saved, not applied yet."})"},
      // The same text elsewhere, say inside a saved document, stays Chinese.
      {R"({"document":{"note":"配置已保存，尚未应用。"},"message":"接口不存在。"})",
       R"({"document":{"note":"配置已保存，尚未应用。"},"message":"Endpoint not found."})"},
      // Any depth, inside lists too; numbers keep their text; non-strings under the keys stay.
      {R"({"items":[{"detail":"主机 无效。","n":1.50},{"error":null,"message":7}],"z":true})",
       R"({"items":[{"detail":"Host is invalid.","n":1.50},{"error":null,"message":7}],"z":true})"},
      {R"([{"error":"请求来源不允许。"}])", R"([{"error":"Request origin not allowed."}])"},
      // A message without an entry stays Chinese; the answer is still re-encoded compactly.
      {"{ \"message\" : \"没有条目的消息。\" }", R"({"message":"没有条目的消息。"})"},
      // Re-encoded answers keep the escaped form of <, > and &.
      {R"({"message":"主机","path":"\u003ca\u003e\u0026"})", R"({"message":"Host","path":"\u003ca\u003e\u0026"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(localizeJSON(*catalog_, c.in), c.out) << c.in;
}

TEST_F(LocalizeJSON, PassesThroughWhatItNeedNotOrCannotRewrite) {
  // Bytes without Han are returned as they are, however they are formatted.
  for (std::string_view untouched : {"{ \"message\" : \"Saved\" ,\n \"n\": 1e3 }", "not json at all", "",
                                     // Han, but not JSON: returned unchanged.
                                     "{\"message\": \"配置已保存，尚未应用。\"", "配置已保存，尚未应用。"}) {
    EXPECT_EQ(localizeJSON(*catalog_, untouched), untouched) << untouched;
  }
}

}  // namespace
}  // namespace tavrin
