// The English server catalog against the program itself: every Chinese text the code can send
// to a reader needs an English entry, and the catalog's own shape must hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/json.hpp"
#include "i18n/source_messages.hpp"
#include "manager/i18n/embedded_catalogs.hpp"
#include "manager/i18n/localize.hpp"
#include "manager/i18n/message_catalog.hpp"

namespace tavrin {
namespace {

class ServerCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = loadMessageCatalog("i18n/en/server.json");
    ASSERT_TRUE(loaded) << loaded.error().text();
    catalog_ = std::move(*loaded);
  }

  // A fixed piece of a pattern, as code that fills the placeholder writes it (" 无效。").
  bool isPatternPiece(std::string_view text) const {
    return std::ranges::any_of(catalog_.patterns, [text](const MessagePattern& p) {
      return std::ranges::any_of(p.fixed, [text](const std::string& piece) { return piece.find(text) != std::string::npos; });
    });
  }

  MessageCatalog catalog_;
};

TEST_F(ServerCatalog, EveryChineseTextInTheProgramHasAnEnglishEntry) {
  const auto texts = test::hanLiteralsUnder(TAVRIN_SOURCE_DIR, {"core", "src", "engines", "cmd"});
  std::set<std::string> seen;
  for (const test::SourceText& t : texts) {
    seen.insert(t.text);
    if (isPatternPiece(t.text)) continue;
    const std::string english = catalog_.translate(t.text);
    EXPECT_FALSE(containsHan(english)) << t.where << ": no English entry for \"" << t.text << "\"";
  }
  // The scan must be reading the tree: these are raised by the sign-in code and the field checks.
  for (const char* known : {"登录失败。", "请先登录管理页面。", "管理员密码须为 16–256 个字符。", "端口须为 1–65535。"}) {
    EXPECT_TRUE(seen.contains(known)) << "the scan of " << TAVRIN_SOURCE_DIR << " missed \"" << known << "\"";
  }
}

TEST_F(ServerCatalog, HoldsThePatternsTrayLabelsAndCarriedEntries) {
  struct Case {
    std::string_view source, english;
  };
  const Case cases[] = {
      {"{field} 无效。", "{field} is invalid."},
      {"此端不支持机密字段 {field}。", "This side doesn’t support the secret field {field}."},
      {"局域网扫描未开始：{error}", "The LAN scan didn’t start: {error}"},
      {"平台操作未完成：{error}", "The platform action didn’t complete: {error}"},
      {"版本 {version}", "version {version}"},
      {"打开管理页面", "Open management page"},
      {"登录时启动", "Start at login"},
      {"查看日志", "Show logs"},
      {"退出 Relay", "Quit Relay"},
      {"传输服务已就绪", "Transport ready"},
      {"等待配置", "Configuration needed"},
      {"正在连接…", "Connecting…"},
      {"连接异常，请检查", "Connection needs attention"},
      {"服务不可用", "Service unavailable"},
      {"主机", "Host"},
      {"SFTP 需登录后确认", "SFTP needs sign-in to confirm"},
      {"支持 FTPES (AUTH TLS)", "FTPES (AUTH TLS) supported"},
      {"隐式 FTPS", "Implicit FTPS"},
      {"TLS 服务", "TLS service"},
      {"QUIC（非 HTTP/3）", "QUIC (not HTTP/3)"},
      {"需要登录，按 PROPFIND 推测", "Sign-in required; guessed from PROPFIND"},
      {"mDNS 广播", "mDNS broadcast"},
      {"NetBIOS 会话服务", "NetBIOS session service"},
      {"仅 Connector 支持平台连接。", "Only the Connector supports platform connections."},
      {"平台模式请通过服务列表管理映射。", "In platform mode, manage mappings through the service list."},
  };
  auto raw = decodeJSON(*embeddedCatalog("i18n/en/server.json"));
  ASSERT_TRUE(raw && raw->isObject());
  for (const Case& c : cases) {
    const json::Value* english = raw->find(c.source);
    ASSERT_NE(english, nullptr) << c.source;
    EXPECT_EQ(*english, json::Value(c.english)) << c.source;
  }
  EXPECT_EQ(catalog_.patterns.size(), 5u);
  for (const MessagePattern& p : catalog_.patterns) {
    for (const std::string& name : p.names) {
      EXPECT_NE(p.templateText.find("{" + name + "}"), std::string::npos) << p.templateText;
    }
  }
  for (const auto& [source, english] : catalog_.exact) {
    EXPECT_FALSE(english.empty() || containsHan(english)) << source;
  }
}

}  // namespace
}  // namespace tavrin
