// The program's command line, run as a user runs it: the real binary in a child process.
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

// Pins the program's exit codes and texts, mostly to the letter, with one child process per run()
// and a temporary home folder per test. Version text goes to standard output, while usage and flag
// errors go to standard error. Asking for help ends with 0, and a word or flag the program cannot
// use ends with 2.
class ProgramTest : public ::testing::Test {
 protected:
  test::ProcessResult run(std::vector<std::string> args) {
    // The program's path goes in front as argv[0]. The vector is a copy, so a caller's argument
    // list stays as it was.
    args.insert(args.begin(), test::builtProgram("cmd/tavrin-relay/tavrin-relay"));
    // With XDG_CONFIG_HOME empty, the default configuration directory falls back to .config under
    // HOME, which is the path the serve help test expects.
    return test::runProcess(args, {{"HOME", home_.path()}, {"XDG_CONFIG_HOME", ""}});
  }
  test::TempDir home_;
};

// Compared as a whole, so a new command or a reworded line must be entered here too. The version
// numbers also stand in the version test, and both have to change together.
const char* const kUsage =
    "tavrin-relay 1.0.0 (sing-box 1.12.12, frp 0.65.0)\n"
    "\n"
    "Usage: tavrin-relay <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  desktop          start the desktop menu/tray and local browser manager\n"
    "  serve            run the Web manager and the embedded sing-box/frps (default)\n"
    "  apply            apply the saved revision to the installed systemd service\n"
    "  status           print saved/applied revision and component state\n"
    "  check            validate the saved configuration with the embedded upstream checks\n"
    "  render           write derived sing-box/frps configuration for inspection\n"
    "  renew-bootstrap  issue a new 15 minute local bootstrap credential\n"
    "  pair             create relay/, connector/ and app.json for a new deployment\n"
    "  install          install or update this binary as a systemd service (Linux, root)\n"
    "  update           same as install\n"
    "  rollback         switch the service back to the previous installed binary\n"
    "  uninstall        remove the systemd service, keeping configuration and releases\n"
    "  version          print versions\n"
    "\n"
    "Run \"tavrin-relay <command> -h\" for flags.\n";

TEST_F(ProgramTest, VersionWordsPrintThreeLines) {
  for (const char* word : {"version", "-version", "--version"}) {
    auto r = run({word});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "tavrin-relay 1.0.0\nsing-box 1.12.12\nfrp 0.65.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ProgramTest, HelpAndUnknownWordsPrintTheUsage) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // "Render" shows that commands are case-sensitive, and "" that an empty word is an unknown
  // command, not a missing one. Each case needs at least one argument, since the failure messages
  // read args[0].
  const Case cases[] = {{{"help"}, 0}, {{"-h"}, 0}, {{"--help"}, 0}, {{"Render"}, 2}, {{""}, 2}, {{"bogus", "x"}, 2}};
  for (const Case& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, c.code) << c.args[0];
    EXPECT_EQ(r.err, kUsage) << c.args[0];
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ProgramTest, CommandChoice) {
  // A leading flag chooses serve with every argument (no arguments at all start the desktop mode,
  // which its own end-to-end tests show).
  auto flagOnly = run({"--config-dir", home_ / "state", "-bogus"});
  // The unknown flag is also what ends this run: serve refuses it while reading its flags, before
  // it would start and keep running.
  EXPECT_EQ(flagOnly.exitCode, 2);
  EXPECT_NE(flagOnly.err.find("Usage of tavrin-relay serve:"), std::string::npos) << flagOnly.err;
}

TEST_F(ProgramTest, CommandFlagsHelpAndErrors) {
  auto help = run({"serve", "-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err, "Usage of tavrin-relay serve:\n  -config-dir string\n    \tprivate configuration directory (default \"" +
                          home_.path() + "/.config/tavrin-relay\")\n" +
                          "  -desktop-child\n    \tinternal desktop background process\n" +
                          "  -metrics string\n    \tserve Prometheus metrics at http://HOST:PORT/metrics (a port alone: on "
                          "127.0.0.1)\n");
  auto bad = run({"status", "-bogus"});
  EXPECT_EQ(bad.exitCode, 2);
  // rfind with position 0 can match only at the very start, so this is a prefix check that leaves
  // the flag list after it open.
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -bogus\nUsage of tavrin-relay status:\n", 0), 0u) << bad.err;
  // A value the command cannot use is a bad flag too, told before anything starts.
  for (const char* value : {"9100x", "localhost:9100", "127.0.0.1:65536"}) {
    // One value for each way to fail: characters after the number, a host name where an IP address
    // is wanted, and a port one above the highest, 65535.
    auto badValue = run({"serve", "--config-dir", home_ / "state", "--metrics", value});
    EXPECT_EQ(badValue.exitCode, 2) << value;
    EXPECT_EQ(badValue.err.rfind("invalid value \"" + std::string(value) +
                                     "\" for flag -metrics: want HOST:PORT with an IP address as HOST, or a port "
                                     "alone for 127.0.0.1\nUsage of tavrin-relay serve:\n",
                                 0),
              0u)
        << badValue.err;
  }
}

}  // namespace
}  // namespace tavrin
