// The pieces of desktop mode that are pure text: the language of its labels, the quoting of the
// start-at-login command, the launcher-beside choice and the page address checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "desktop/address.hpp"
#include "desktop/command_text.hpp"
#include "desktop/desktop.hpp"
#include "desktop/texts.hpp"
#include "desktop/tray_model.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::desktop {
namespace {

// Changes to the process environment outlive a test, so the three variables are saved before each
// test and put back after it.
class LocaleVariables : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      // A variable that is not set gets no entry, which is how TearDown knows to unset it instead
      // of restoring an empty value.
      if (const char* value = std::getenv(name)) saved_[name] = value;
    }
  }
  void TearDown() override {
    for (const char* name : kNames) {
      if (saved_.contains(name)) {
        ::setenv(name, saved_[name].c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  static void set(const char* name, const char* value) {
    // An empty string in the case tables therefore means the variable is absent, not set to
    // nothing.
    if (*value == '\0') {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::map<std::string, std::string> saved_;
};

TEST_F(LocaleVariables, TheFirstSetVariableChoosesTheLanguage) {
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    bool chinese;
  };
  // The second row shows LC_ALL beating a Chinese LANG, the third LC_MESSAGES beating an English
  // one. Regions other than CN count as Chinese, and letter case does not matter.
  const Case cases[] = {
      {"", "", "zh_CN.UTF-8", true},  {"en_US", "", "zh_CN", false}, {"", "zh_TW", "en_GB", true},
      {"ZH_cn", "", "", true},        {"", "", "de_DE", false},       {"", "", "C", false},
      {"", "", "", false},  // nothing set: the session's own language, English here
  };
  for (const Case& c : cases) {
    set("LC_ALL", c.lcAll);
    set("LC_MESSAGES", c.lcMessages);
    set("LANG", c.lang);
    const std::string where = std::string(c.lcAll) + "/" + c.lcMessages + "/" + c.lang;
    EXPECT_EQ(desktopText("Show logs", "查看日志"), c.chinese ? "查看日志" : "Show logs") << where;
    EXPECT_EQ(desktopStatusLabel("ready"), c.chinese ? "传输服务已就绪" : "Transport ready") << where;
  }
}

TEST_F(LocaleVariables, EveryStateHasItsLabelInBothLanguages) {
  // An empty state shares the label of unavailable, so a missing state still gives readable text.
  const std::tuple<const char*, const char*, const char*> labels[] = {
      {"ready", "Transport ready", "传输服务已就绪"},
      {"connecting", "Connecting…", "正在连接…"},
      {"unconfigured", "Configuration needed", "等待配置"},
      {"error", "Connection needs attention", "连接异常，请检查"},
      {"unavailable", "Service unavailable", "服务不可用"},
      {"", "Service unavailable", "服务不可用"},
  };
  // Switching LC_ALL twice per row also checks that the language is read on each call and not
  // remembered from the first.
  for (auto [state, english, chinese] : labels) {
    set("LC_ALL", "en_US.UTF-8");
    EXPECT_EQ(desktopStatusLabel(state), english);
    set("LC_ALL", "zh_CN.UTF-8");
    EXPECT_EQ(desktopStatusLabel(state), chinese);
  }
}

TEST(CommandText, WindowsQuotingFollowsTheRuntimesSplittingRules) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(C:\Relay\tavrin-relay.exe)", R"(C:\Relay\tavrin-relay.exe)"},
      {R"(C:\Program Files\Tavrin Relay.exe)", R"("C:\Program Files\Tavrin Relay.exe")"},
      {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
  };
  for (auto [raw, quoted] : cases) EXPECT_EQ(windowsQuoted(raw), quoted) << raw;
}

TEST(CommandText, DesktopEntryQuotingFollowsTheExecRules) {
  // Inside quotes the dollar sign, backtick, double quote and backslash get a backslash. A percent
  // sign starts a field code in Exec lines, so it is doubled, and that alone does not force
  // quotes.
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/tavrin/tavrin-relay", "/opt/tavrin/tavrin-relay"},
      {"/home/me/Tavrin Relay/tavrin-relay", R"("/home/me/Tavrin Relay/tavrin-relay")"},
      {"/opt/$HOME/`x`", R"("/opt/\$HOME/\`x\`")"},
      {R"(/opt/a"b\c)", R"("/opt/a\"b\\c")"},
      {"/opt/100%", "/opt/100%%"},
      {"", R"("")"},
  };
  for (auto [raw, quoted] : cases) EXPECT_EQ(desktopEntryQuoted(raw), quoted) << raw;
}

TEST(DesktopStartupCommand, ThePathWithBlanksIsQuotedAndTheLauncherBesideIsPreferred) {
  test::TempDir root;
  const std::string dir = root / "Tavrin Relay app";
  std::filesystem::create_directories(dir);
  const std::string program = dir + "/tavrin-relay";
  test::writeFile(program, "");
  // Without a launcher beside it the program itself is started, and it needs the desktop
  // subcommand.
  EXPECT_EQ(desktopStartupCommand(program), "\"" + program + "\" desktop --no-browser");

  test::writeFile(dir + "/Tavrin Relay", "");
  // The launcher puts desktop in front of its arguments itself, so the subcommand is left out
  // here.
  EXPECT_EQ(desktopStartupCommand(program), "\"" + dir + "/Tavrin Relay\" --no-browser");

  // A folder of that name is no launcher.
  const std::string other = root / "plain";
  std::filesystem::create_directories(other + "/Tavrin Relay");
  EXPECT_EQ(desktopStartupCommand(other + "/tavrin-relay"), other + "/tavrin-relay desktop --no-browser");
}

TEST(DesktopAddressCheck, OnlyTheLocalDesktopPageIsAccepted) {
  auto plain = parseDesktopAddress("http://127.0.0.1:8123/desktop#launch=abc");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->origin(), "http://127.0.0.1:8123");
  EXPECT_EQ(plain->port, 8123);
  EXPECT_TRUE(plain->hasPort);
  // The scheme is matched without regard to case and comes back in lower case. The port falls back
  // to 443, and hasPort tells that default from a written one.
  auto noPort = parseDesktopAddress("HTTPS://127.0.0.1/desktop");
  ASSERT_TRUE(noPort);
  EXPECT_EQ(noPort->origin(), "https://127.0.0.1");
  EXPECT_EQ(noPort->port, 443);
  EXPECT_FALSE(noPort->hasPort);
  // In order: a port with a letter, a port above 65535, another loopback form, a host that merely
  // begins with the address, a path in the wrong case, no path, user information and no scheme.
  for (const char* bad : {"http://127.0.0.1:80x/desktop", "http://127.0.0.1:70000/desktop", "http://[::1]:80/desktop",
                          "http://127.0.0.1.example:80/desktop", "http://127.0.0.1:80/Desktop", "http://127.0.0.1:80",
                          "http://:pw@127.0.0.1:80/desktop", "//127.0.0.1:80/desktop"}) {
    EXPECT_FALSE(parseDesktopAddress(bad)) << bad;
  }
}

TEST(TrayTip, IsCutToTheFieldWithoutSplittingACharacter) {
  EXPECT_EQ(clipToUTF16("Tavrin Relay · 正在连接…", 128), "Tavrin Relay · 正在连接…");
  // One of the 128 units is kept for the terminating zero, which leaves 127 for text.
  EXPECT_EQ(clipToUTF16(std::string(200, 'a'), 128), std::string(127, 'a'));
  // Characters outside the basic plane take two units; one that does not fit whole is left out.
  std::string astral;
  for (int i = 0; i < 64; ++i) astral += "\xF0\x9F\x98\x80";
  // 63 characters take 126 units; a 64th would need 128 and exceed 127. Each is four bytes in
  // UTF-8, hence the factor.
  EXPECT_EQ(clipToUTF16(astral, 128).size(), 63u * 4);
  // The leading letter fills the odd unit: 1 + 126 = 127, so the same 63 characters still fit.
  EXPECT_EQ(clipToUTF16("a" + astral, 128).size(), 1u + 63u * 4);
}

}  // namespace
}  // namespace tavrin::desktop
