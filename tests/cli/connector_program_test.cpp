// The home side's program, tavrin-connector, run as a user runs it: the real binary in a child
// process, on the connector directory of a fresh paired bundle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/checks.hpp"
#include "core/doc_path.hpp"
#include "engine_plan/open_store.hpp"
#include "store/store_helpers.hpp"
#include "support/paired_bundle.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {
namespace fs = std::filesystem;

using test::parseJSON;

const char* const kConnectorUsage =
    "tavrin-connector 1.0.0 (sing-box 1.12.12, frp 0.65.0)\n"
    "\n"
    "Usage: tavrin-connector <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  desktop          start the desktop menu/tray and local browser manager\n"
    "  serve            run the Web manager and the embedded sing-box/frpc (default)\n"
    "  apply            apply the saved revision to the installed systemd service\n"
    "  status           print saved/applied revision and component state\n"
    "  check            validate the saved configuration with the embedded upstream checks\n"
    "  render           write derived sing-box/frpc configuration for inspection\n"
    "  renew-bootstrap  issue a new 15 minute local bootstrap credential\n"
    "  install          install or update this binary as a systemd service (Linux, root)\n"
    "  update           same as install\n"
    "  rollback         switch the service back to the previous installed binary\n"
    "  uninstall        remove the systemd service, keeping configuration and releases\n"
    "  version          print versions\n"
    "\n"
    "Run \"tavrin-connector <command> -h\" for flags.\n";

class ConnectorProgram : public ::testing::Test {
 protected:
  test::ProcessResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), test::builtProgram("cmd/tavrin-connector/tavrin-connector"));
    env.emplace("HOME", temp_.path());
    env.emplace("XDG_CONFIG_HOME", "");
    return test::runProcess(args, env);
  }
  // The paired bundle, made on first use (its forwarding identity takes about a second).
  const test::PairedBundle& bundle() {
    if (bundle_.root.empty()) {
      fs::create_directory(temp_ / "pair");
      bundle_ = test::pairInto(temp_ / "pair");
    }
    return bundle_;
  }
  json::Value document(const std::string& dir) { return parseJSON(test::readFile(dir + "/connector.json")); }

  test::TempDir temp_;
  test::PairedBundle bundle_;
};

TEST_F(ConnectorProgram, NamesItselfInVersionUsageAndFlagSets) {
  auto version = run({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "tavrin-connector 1.0.0\nsing-box 1.12.12\nfrp 0.65.0\n");

  // Pairing is the relay program's: here it is an unknown word like any other.
  for (const auto& [word, code] : std::vector<std::pair<std::string, int>>{{"help", 0}, {"pair", 2}, {"Render", 2}}) {
    auto r = run({word});
    EXPECT_EQ(r.exitCode, code) << word;
    EXPECT_EQ(r.err, kConnectorUsage) << word;
    EXPECT_EQ(r.out, "") << word;
  }

  auto help = run({"status", "-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err, "Usage of tavrin-connector status:\n  -config-dir string\n    \tprivate configuration directory "
                      "(default \"" + temp_.path() + "/.config/tavrin-connector\")\n");
  auto install = run({"install", "-h"});
  EXPECT_EQ(install.exitCode, 0);
  EXPECT_NE(install.err.find("Usage of tavrin-connector install:\n"), std::string::npos) << install.err;
  EXPECT_NE(install.err.find("(default \"/opt/tavrin-connector\")"), std::string::npos) << install.err;
}

TEST_F(ConnectorProgram, ChecksRendersAndReportsAPairedConnector) {
  const std::string dir = bundle().connectorDir;
  auto checked = run({"check", "--config-dir", dir});
  ASSERT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out, "Revision 1 passed sing-box and frpc checks.\n");

  const std::string folder = temp_ / "rendered";
  auto rendered = run({"render", "--config-dir", dir, "--output", folder});
  ASSERT_EQ(rendered.exitCode, 0) << rendered.out << rendered.err;
  EXPECT_EQ(rendered.out, "Rendered revision 1 to " + folder + " (files contain credentials)\n");
  for (const char* name : {"sing-box.json", "frpc.json"}) {
    EXPECT_EQ(test::fileMode(folder + "/" + name), 0600u) << name;
    EXPECT_NO_THROW(parseJSON(test::readFile(folder + "/" + name))) << name;
  }
  EXPECT_FALSE(fs::exists(folder + "/frps.json"));

  auto status = run({"status", "--config-dir", dir});
  ASSERT_EQ(status.exitCode, 0) << status.err;
  EXPECT_EQ(parseJSON(status.out), parseJSON(R"({"appliedRevision": null, "error": null, "desiredRevision": 1,
      "savedIsApplied": false, "nextStartRevision": null, "components": {"frpc": "unavailable", "sing-box": "unavailable"}})"));

  // The relay program opens the same folder as a relay, whose rules the home document breaks.
  auto asRelay = test::runProcess({test::builtProgram("cmd/tavrin-relay/tavrin-relay"), "check", "--config-dir", dir},
                                  {{"HOME", temp_.path()}});
  EXPECT_EQ(asRelay.exitCode, 1);
}

TEST_F(ConnectorProgram, EnableLANSavesANewRevision) {
  const std::string dir = bundle().connectorDir;
  {
    auto store = NewStore(dir, "connector").value();
    json::Value loopback(store->revisions().load().value());
    test::setAt(loopback, {"management", "listen"}, "127.0.0.1");
    ASSERT_TRUE(store->revisions().save(loopback, 1, json::Value()));
  }
  auto lan = run({"enable-lan", "--config-dir", dir});
  ASSERT_EQ(lan.exitCode, 0) << lan.out << lan.err;
  EXPECT_EQ(lan.out, "Saved Connector LAN management access on port 9080 ; restart the service to use it.\n");
  json::Value saved = document(dir);
  EXPECT_TRUE(sameJSON(*saved.find("revision"), 3));
  EXPECT_EQ(*at(&saved, {"management", "listen"}), json::Value("0.0.0.0"));
  json::Value backup = parseJSON(test::readFile(dir + "/connector.backup.json"));
  EXPECT_EQ(*at(&backup, {"management", "listen"}), json::Value("127.0.0.1"));
  EXPECT_FALSE(fs::exists(dir + "/status.json")) << "saved, not applied";
}

// install --enable-lan moves the service's own connector to LAN access before it restarts.
TEST_F(ConnectorProgram, InstallWithEnableLANMigratesTheServiceDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a service needs root";
  const std::string root = temp_ / "root";
  const std::string state = root + "/var/lib/tavrin-connector";
  fs::create_directories(root + "/run/systemd/system");
  fs::create_directories(temp_ / "bin");
  test::writeFile(temp_ / "bin/systemctl", "#!/bin/sh\necho \"$*\" >> \"" + (temp_ / "calls") + "\"\n");
  ::chmod((temp_ / "bin/systemctl").c_str(), 0755);
  fs::create_directories(state);
  fs::copy(bundle().connectorDir, state, fs::copy_options::recursive);
  {
    auto store = NewStore(state, "connector").value();
    json::Value loopback(store->revisions().load().value());
    test::setAt(loopback, {"management", "listen"}, "127.0.0.1");
    ASSERT_TRUE(store->revisions().save(loopback, 1, json::Value()));
  }
  auto installed = run({"install", "--enable-lan"},
                       {{"TAVRIN_SYSTEM_ROOT", root}, {"PATH", (temp_ / "bin") + ":" + std::getenv("PATH")}});
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  json::Value saved = document(state);
  EXPECT_TRUE(sameJSON(*saved.find("revision"), 3));
  EXPECT_EQ(*at(&saved, {"management", "listen"}), json::Value("0.0.0.0"));
  EXPECT_TRUE(fs::exists(root + "/etc/systemd/system/tavrin-connector.service"));
  EXPECT_EQ(test::readFile(temp_ / "calls"),
            "daemon-reload\nenable tavrin-connector.service\nrestart tavrin-connector.service\n");
}

}  // namespace
}  // namespace tavrin
