// The English catalog: exact entries, patterns whose captures are translated in turn, and texts
// joined with " · " translated piece by piece.
#include "manager/i18n/message_catalog.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

MessageCatalog catalogOf(std::string_view json) {
  auto catalog = parseMessageCatalog(json);
  EXPECT_TRUE(catalog) << catalog.error().text();
  return catalog ? std::move(*catalog) : MessageCatalog{};
}

TEST(MessageCatalog, TranslatesExactEntriesPatternsAndPieces) {
  const MessageCatalog catalog = catalogOf(R"json({
    "主机": "Host",
    "端口": "Port",
    "{field} 无效。": "{field} is invalid.",
    "从 {from} 到 {to}": "from {from} to {to} ({from})",
    "外层：{inner}": "outer: {inner}",
    "整句 · 带点": "Whole sentence with a dot"
  })json");
  struct Case {
    std::string_view source, english;
  };
  const Case cases[] = {
      {"主机", "Host"},
      {"listen_port 无效。", "listen_port is invalid."},
      // A capture that is itself an entry, or a pattern, is translated too.
      {"主机 无效。", "Host is invalid."},
      {"外层：主机 无效。", "outer: Host is invalid."},
      {"外层：外层：端口", "outer: outer: Port"},
      // Every occurrence of a placeholder in the template is filled.
      {"从 主机 到 端口", "from Host to Port (Host)"},
      // The first capture is the shortest that lets the rest match.
      {"从 a 到 b 到 c", "from a to b 到 c (a)"},
      // Pieces are translated one by one; a piece without an entry stays as it is.
      {"主机 · 端口 无效。", "Host · Port is invalid."},
      {"主机 · 未知 · 端口", "Host · 未知 · Port"},
      {"整句 · 带点", "Whole sentence with a dot"},
      // No entry, no pattern, no separator: unchanged.
      {"没有条目。", "没有条目。"},
      {"", ""},
      // A pattern matches the whole text or nothing; a placeholder takes at least one character
      // and never a line feed.
      {" 无效。", " 无效。"},
      {"主机 无效。!", "主机 无效。!"},
      {"a\nb 无效。", "a\nb 无效。"},
  };
  for (const Case& c : cases) EXPECT_EQ(catalog.translate(c.source), c.english) << c.source;
}

TEST(MessageCatalog, SeparatesPatternsFromExactEntries) {
  const MessageCatalog catalog = catalogOf(R"({"版本 {version}": "version {version}", "{ not a name }": "x",
                                              "{a-b} 无": "y", "数 {n1}、{n_2}": "z"})");
  EXPECT_EQ(catalog.exact.size(), 2u);
  ASSERT_EQ(catalog.patterns.size(), 2u);
  for (const MessagePattern& p : catalog.patterns) {
    if (p.templateText == "z") {
      EXPECT_EQ(p.names, (std::vector<std::string>{"n1", "n_2"}));
      EXPECT_EQ(p.fixed, (std::vector<std::string>{"数 ", "、", ""}));
    } else {
      EXPECT_EQ(p.names, std::vector<std::string>{"version"});
    }
  }
  EXPECT_EQ(catalog.translate("{ not a name }"), "x");
}

TEST(MessageCatalog, RefusesACatalogThatIsNotAnObjectOfStrings) {
  for (std::string_view bad : {R"([])", R"({"a": 1})", R"({"a": "b",})", R"({"{x}": "every text"})", ""}) {
    EXPECT_FALSE(parseMessageCatalog(bad)) << bad;
  }
}

TEST(MessageCatalog, DeepNestingEndsWithoutExhaustingTheStack) {
  const MessageCatalog catalog = catalogOf(R"({"{field} 无效。": "{field} is invalid."})");
  std::string text = "x";
  for (int i = 0; i < 20000; ++i) text += " 无效。";
  std::string english = catalog.translate(text);
  EXPECT_TRUE(english.ends_with(" is invalid.")) << english.substr(english.size() - 40);
}

TEST(EmbeddedServerCatalog, LoadsAndTranslatesTheServersMessages) {
  auto catalog = loadMessageCatalog("i18n/en/server.json");
  ASSERT_TRUE(catalog) << catalog.error().text();
  EXPECT_EQ(catalog->patterns.size(), 5u);
  EXPECT_EQ(catalog->exact.size(), 126u);
  struct Case {
    std::string_view source, english;
  };
  const Case cases[] = {
      {"配置已保存，尚未应用。", "Configuration saved, not applied yet."},
      {"没有这个用户。", "There’s no such user."},
      {"只有 Relay 的用户可以分享。", "Only the Relay’s users can be shared."},
      {"listen_port 无效。", "listen_port is invalid."},
      {"主机 无效。", "Host is invalid."},
      {"port_range 格式为 \"起始:结束\"。 · 接口不存在。", "port_range must be written as \"start:end\". · Endpoint not found."},
      {"局域网扫描未开始：请求来源不允许。", "The LAN scan didn’t start: Request origin not allowed."},
      {"此端不支持机密字段 token。", "This side doesn’t support the secret field token."},
      {"版本 1.0.0", "version 1.0.0"},
      {"退出 Relay", "Quit Relay"},
      {"一条没有条目的消息。", "一条没有条目的消息。"},
  };
  for (const Case& c : cases) EXPECT_EQ(catalog->translate(c.source), c.english) << c.source;
}

TEST(EmbeddedServerCatalog, AnUnknownNameIsAnErrorThatNamesIt) {
  auto missing = loadMessageCatalog("i18n/fr/server.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("i18n/fr/server.json: ")) << missing.error().text();
}

}  // namespace
}  // namespace tavrin
