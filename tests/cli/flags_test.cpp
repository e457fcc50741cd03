#include <gtest/gtest.h>

#include <sstream>

#include "cli/flags.hpp"
#include "cli/serve/serve.hpp"

namespace tavrin::cli {
namespace {

struct Parsed {
  std::optional<int> code;
  std::string output;
  std::string dir;
  bool child = false;
  std::int64_t count = 0;
  std::vector<std::string> rest;
};

Parsed parseWith(const std::vector<std::string>& args) {
  FlagSet flags("tavrin-relay serve");
  std::string* dir = flags.String("config-dir", "/home/u/.config/tavrin-relay", "private configuration directory");
  bool* child = flags.Bool("desktop-child", false, "internal desktop background process");
  std::int64_t* count = flags.Int("count", 0, "how many");
  std::ostringstream out;
  Parsed p;
  p.code = flags.parse(args, out);
  p.output = out.str();
  p.dir = *dir;
  p.child = *child;
  p.count = *count;
  p.rest = flags.args();
  return p;
}

const char* const kHelp =
    "Usage of tavrin-relay serve:\n"
    "  -config-dir string\n"
    "    \tprivate configuration directory (default \"/home/u/.config/tavrin-relay\")\n"
    "  -count int\n"
    "    \thow many\n"
    "  -desktop-child\n"
    "    \tinternal desktop background process\n";

TEST(Flags, AcceptsEveryFlagForm) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    bool child;
    std::int64_t count;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-config-dir", "/a"}, "/a", false, 0, {}},
      {{"--config-dir=/b", "--desktop-child"}, "/b", true, 0, {}},
      {{"-desktop-child=false", "-count", "0x10"}, "/home/u/.config/tavrin-relay", false, 16, {}},
      {{"-count=-3", "extra", "-desktop-child"}, "/home/u/.config/tavrin-relay", false, -3, {"extra", "-desktop-child"}},
      {{"--", "-desktop-child"}, "/home/u/.config/tavrin-relay", false, 0, {"-desktop-child"}},
      {{"-desktop-child", "false"}, "/home/u/.config/tavrin-relay", true, 0, {"false"}},
      {{"-config-dir="}, "", false, 0, {}},
  };
  for (const Case& c : cases) {
    Parsed p = parseWith(c.args);
    EXPECT_EQ(p.code, std::nullopt) << p.output;
    EXPECT_EQ(p.dir, c.dir);
    EXPECT_EQ(p.child, c.child);
    EXPECT_EQ(p.count, c.count);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(Flags, HelpPrintsTheFlagsAndEndsWithZero) {
  for (const char* word : {"-h", "-help", "--help"}) {
    Parsed p = parseWith({word});
    EXPECT_EQ(p.code, 0);
    EXPECT_EQ(p.output, kHelp);
  }
}

TEST(Flags, BadFlagsAreReportedWithTheHelpAndEndWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--config-dir"}, "flag needs an argument: -config-dir"},
      {{"-desktop-child=maybe"}, "invalid boolean value \"maybe\" for -desktop-child: parse error"},
      {{"-count", "many"}, "invalid value \"many\" for flag -count: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Parsed p = parseWith(c.args);
    EXPECT_EQ(p.code, 2);
    EXPECT_EQ(p.output, c.message + "\n" + kHelp);
  }
}

TEST(DesktopConfigDir, FollowsTheConfigurationFolder) {
  ::setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  EXPECT_EQ(desktopConfigDir(relayProgram), "/x/conf/tavrin-relay");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(desktopConfigDir(relayProgram), "/home/u/tavrin-relay");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(desktopConfigDir(relayProgram), "/home/u/.config/tavrin-relay");
  EXPECT_EQ(desktopConfigDir(connectorProgram), "/home/u/.config/tavrin-connector");
}

// --metrics: a port alone listens on loopback; any other address only when it is written out.
TEST(MetricsFlag, APortAloneIsLoopbackAndAnyOtherAddressIsNamed) {
  struct Case {
    std::string text;
    std::string address;  // "" for a refusal
  };
  const std::vector<Case> cases{
      {"9100", "127.0.0.1:9100"},       {":9100", "127.0.0.1:9100"},  {"127.0.0.1:9100", "127.0.0.1:9100"},
      {"0.0.0.0:9100", "0.0.0.0:9100"}, {"[::1]:9100", "[::1]:9100"}, {"localhost:9100", ""},
      {"127.0.0.1", ""},                {"9100x", ""},                {"127.0.0.1:65536", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto address = cli::metricsAddress(c.text);
    EXPECT_EQ(address ? joinHostPort(*address) : "", c.address) << c.text;
  }
}

}  // namespace
}  // namespace tavrin::cli
