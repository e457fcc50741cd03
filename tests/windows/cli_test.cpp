// The Windows program as a user runs it: the service commands refuse, and a paired relay state
// directory passes check, renders and reports its status, believing the components' report only
// while a serving process holds the directory.
#include <gtest/gtest.h>
#include <filesystem>

#include "engine_plan/open_store.hpp"
#include "store/store_helpers.hpp"
#include "support/paired_bundle.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {
namespace fs = std::filesystem;

std::string program() { return test::builtProgram("cmd/tavrin-relay/tavrin-relay"); }

test::ProcessResult run(std::vector<std::string> args) {
  args.insert(args.begin(), program());
  return test::runProcess(args);
}

TEST(WindowsServiceCommands, RefuseAfterTakingTheirFlags) {
  test::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string systemd = "Operation failed: requires Linux, systemd and root\n";
  for (const Case& c : std::vector<Case>{
           {{"install"}, systemd},
           {{"install", "--enable-lan"}, "Operation failed: --enable-lan is only supported by Connector\n"},
           {{"update", "--prefix", dir / "opt"}, systemd},
           {{"update", "--enable-lan", "--config-dir", dir / "state"},
            "Operation failed: --enable-lan is only supported by Connector\n"},
           {{"rollback"}, systemd},
           {{"uninstall", "--prefix", dir / "opt"}, systemd},
       }) {
    auto result = run(c.args);
    EXPECT_EQ(result.exitCode, 1) << c.args[0];
    EXPECT_EQ(result.err, c.error) << c.args[0];
    EXPECT_EQ(result.out, "") << c.args[0];
  }
  EXPECT_FALSE(fs::exists(dir / "opt"));

  // Flags are still checked first: an unknown one ends with the flag help and code 2.
  auto bad = run({"rollback", "--nope"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -nope"), std::string::npos) << bad.err;
}

TEST(WindowsProgram, TheDefaultStateDirectoryIsInTheRoamingApplicationData) {
  auto help = test::runProcess({program(), "serve", "-h"}, {{"APPDATA", "C:\\Users\\ann\\AppData\\Roaming"}});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err,
            "Usage of tavrin-relay serve:\n  -config-dir string\n    \tprivate configuration directory (default "
            "\"C:\\\\Users\\\\ann\\\\AppData\\\\Roaming\\\\tavrin-relay\")\n"
            "  -desktop-child\n    \tinternal desktop background process\n"
            "  -metrics string\n    \tserve Prometheus metrics at http://HOST:PORT/metrics (a port alone: on 127.0.0.1)\n");
}

TEST(WindowsProgram, APairedRelayPassesCheckRendersAndReportsItsStatus) {
  test::TempDir temp;
  auto bundle = test::pairInto(temp.path());

  auto checked = run({"check", "--config-dir", bundle.relayDir});
  ASSERT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out, "Revision 1 passed sing-box and frps checks.\n");

  // render writes into the working folder: cmd.exe starts the program there.
  auto rendered = test::runProcess({"C:\\windows\\system32\\cmd.exe", "/c", "cd /d " + temp.path() + " && " + program() +
                                                                            " render --config-dir " + bundle.relayDir});
  ASSERT_EQ(rendered.exitCode, 0) << rendered.out << rendered.err;
  EXPECT_NE(rendered.out.find("Rendered revision 1 to "), std::string::npos) << rendered.out;
  for (const char* name : {"sing-box.json", "frps.json"}) {
    EXPECT_NO_THROW(test::parseJSON(test::readFile(temp / ("generated/" + std::string(name))))) << name;
  }

  auto status = run({"status", "--config-dir", bundle.relayDir});
  ASSERT_EQ(status.exitCode, 0) << status.err;
  json::Value shown = test::parseJSON(status.out);
  EXPECT_EQ(encodeCompact(*shown.find("desiredRevision"), false).value(), "1");
  EXPECT_EQ(*shown.find("savedIsApplied"), json::Value(false));

  // No service is ever installed here, so apply refuses and applies nothing.
  auto applied = run({"apply", "--config-dir", bundle.relayDir});
  EXPECT_EQ(applied.exitCode, 1);
  EXPECT_EQ(applied.err,
            "Operation failed: the systemd service is not installed; apply from the running Web manager instead\n");
  EXPECT_FALSE(fs::exists(bundle.relayDir + "/last-good.json"));
}

// This process plays the serving one: status, another process, must see the lock it holds (on
// Windows by trying to take it), and take a report left behind once it is gone as stopped.
TEST(WindowsProgram, StatusBelievesTheReportOnlyWhileItsWriterServes) {
  test::TempDir temp;
  auto bundle = test::pairInto(temp.path());
  auto store = NewStore(bundle.relayDir, "relay").value();
  auto serving = store->runState().holdServeLock();
  ASSERT_TRUE(serving) << serving.error().text();
  store->runState().writeRuntimeState(json::Value(1), {{Component::proxy, "active"}, {Component::forwardServer, "active"}});
  auto components = [&] {
    auto status = run({"status", "--config-dir", bundle.relayDir});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    return status.exitCode == 0 ? *test::parseJSON(status.out).find("components") : json::Value();
  };
  EXPECT_EQ(components(), test::parseJSON(R"({"frps": "active", "sing-box": "active"})"));

  serving->release();
  EXPECT_EQ(components(), test::parseJSON(R"({"frps": "stopped", "sing-box": "stopped"})"));
  EXPECT_TRUE(store->runState().holdServeLock()) << "a serve starts once status has looked";
}

}  // namespace
}  // namespace tavrin
