// apply, status and enable-lan through the real program, against a staged system root whose
// `systemctl` plays the installed service: on a restart it writes the run-state file the way the
// serving process does, for the revision in last-good.json. The serve lock that proves the service
// alive is held by the test itself where a case needs the service running.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "cli/program.hpp"
#include "cli/service/systemd_controller.hpp"
#include "core/checks.hpp"
#include "engine_plan/open_store.hpp"
#include "store/store_helpers.hpp"
#include "support/paired_bundle.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {
namespace fs = std::filesystem;

using test::parseJSON;

// Modes: "active" (the components come up), "failed" (they fail), "stale" (a report dated before
// the restart, with the right revision), "silent" (no report at all), "broken" (the restart itself
// fails, as a unit that cannot start does).
const char* const kFakeSystemctl = R"(#!/bin/sh
echo "$*" >> "$FAKE_DIR/calls"
[ "$1" = restart ] || exit 0
mode=$(cat "$FAKE_DIR/mode")
revision=$(sed -n 's/^  "revision": \([0-9]*\).*/\1/p' "$STATE_DIR/last-good.json" 2>/dev/null)
[ -n "$revision" ] || revision=null
case "$mode" in
  silent) exit 0 ;;
  broken) exit 1 ;;
  stale) state=active; updated=1 ;;
  *) state=$mode; updated=$(date +%s%N) ;;
esac
printf '{"revision": %s, "components": {"sing-box": "%s", "%s": "%s"}, "updatedAt": %s, "pid": %s}\n' \
  "$revision" "$state" "$FORWARD_KEY" "$state" "$updated" "$$" > "$STATE_DIR/runtime.json.new"
mv "$STATE_DIR/runtime.json.new" "$STATE_DIR/runtime.json"
)";

class InstalledService : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp_ / "bin");
    fs::create_directories(temp_ / "root/etc/systemd/system");
    fs::create_directories(temp_ / "root/run/systemd/system");  // booted with systemd
    test::writeFile(temp_ / "bin/systemctl", kFakeSystemctl);
    ::chmod((temp_ / "bin/systemctl").c_str(), 0755);
    fs::create_directory(temp_ / "pair");
    bundle_ = test::pairInto(temp_ / "pair");
    setMode("active");
  }

  void install() { test::writeFile(temp_ / "root/etc/systemd/system/tavrin-relay.service", "[Unit]\n"); }
  void setMode(const std::string& mode) { test::writeFile(temp_ / "mode", mode); }
  std::string calls() { return fs::exists(temp_ / "calls") ? test::readFile(temp_ / "calls") : ""; }
  std::string stateFile(const std::string& name) { return bundle_.relayDir + "/" + name; }
  // The state directory's files whose names begin with `prefix`.
  std::vector<std::string> stateFiles(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(bundle_.relayDir)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix)) found.push_back(name);
    }
    return found;
  }

  // The service's state directory and its forwarding component, as the fake service reports them.
  std::map<std::string, std::string> environment(const std::string& stateDir, const std::string& forwardKey) {
    return {{"PATH", (temp_ / "bin") + ":" + std::getenv("PATH")},
            {"TAVRIN_SYSTEM_ROOT", temp_ / "root"},
            {"FAKE_DIR", temp_.path()},
            {"STATE_DIR", stateDir},
            {"FORWARD_KEY", forwardKey},
            {"HOME", temp_.path()}};
  }
  std::map<std::string, std::string> environment() { return environment(bundle_.relayDir, "frps"); }
  test::ProcessResult run(const std::string& word) {
    return test::runProcess({test::builtProgram("cmd/tavrin-relay/tavrin-relay"), word, "--config-dir", bundle_.relayDir},
                            environment());
  }

  test::TempDir temp_;
  test::PairedBundle bundle_;
};

TEST_F(InstalledService, ApplyNeedsTheService) {
  auto refused = run("apply");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE((refused.out + refused.err).find("the systemd service is not installed; apply from the running Web manager instead"),
            std::string::npos)
      << refused.out << refused.err;
  EXPECT_EQ(calls(), "");
  EXPECT_FALSE(fs::exists(stateFile("status.json")));

  // This build opens the relay role, where the switch to LAN access does not exist.
  auto lan = run("enable-lan");
  EXPECT_EQ(lan.exitCode, 1);
  EXPECT_NE((lan.out + lan.err).find("homeOnly"), std::string::npos) << lan.out << lan.err;
}

TEST_F(InstalledService, ApplyRestartsTheServiceAndStatusShowsIt) {
  install();
  auto serving = NewStore(bundle_.relayDir, "relay").value()->runState().holdServeLock();
  ASSERT_TRUE(serving) << serving.error().text();
  auto applied = run("apply");
  ASSERT_EQ(applied.exitCode, 0) << applied.out << applied.err;
  EXPECT_EQ(applied.out, "Applied revision 1\n");
  EXPECT_EQ(calls(), "restart tavrin-relay.service\n");
  EXPECT_TRUE(sameJSON(*parseJSON(test::readFile(stateFile("last-good.json"))).find("revision"), 1));

  auto status = run("status");
  ASSERT_EQ(status.exitCode, 0) << status.err;
  json::Value shown = parseJSON(status.out);
  EXPECT_EQ(status.out, encodeJSON(shown).value());  // the state-file form: indented, sorted, final line feed
  EXPECT_EQ(*shown.find("savedIsApplied"), json::Value(true));
  EXPECT_EQ(*shown.find("components"), parseJSON(R"({"frps": "active", "sing-box": "active"})"));

  // A service that has died (its report left as it was) runs nothing.
  serving->release();
  auto dead = run("status");
  ASSERT_EQ(dead.exitCode, 0) << dead.err;
  EXPECT_EQ(*parseJSON(dead.out).find("components"), parseJSON(R"({"frps": "stopped", "sing-box": "stopped"})"));

  // Revision 2 fails to start, and so does revision 1 again: the service is left with nothing applied.
  auto store = NewStore(bundle_.relayDir, "relay").value();
  ASSERT_TRUE(store->revisions().save(json::Value(store->revisions().load().value()), 1, json::Value()));
  setMode("failed");
  auto failed = run("apply");
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_NE((failed.out + failed.err).find("applyFailed"), std::string::npos) << failed.out << failed.err;
  // The first apply, then revision 2, the way back to revision 1, and the stop.
  EXPECT_EQ(calls(), std::string("restart tavrin-relay.service\n") + "restart tavrin-relay.service\n" +
                         "restart tavrin-relay.service\n" + "restart tavrin-relay.service\n");
  EXPECT_FALSE(fs::exists(stateFile("last-good.json")));
  EXPECT_EQ(stateFiles("last-good.stopped.").size(), 1u) << "the stopped service's document is kept aside";
  json::Value state = parseJSON(test::readFile(stateFile("status.json")));
  EXPECT_TRUE(sameJSON(*state.find("appliedRevision"), 1));
  EXPECT_TRUE(sameJSON(*state.find("failedRevision"), 2));
  EXPECT_EQ(*state.find("error"), json::Value("applyFailed"));

  test::writeFile(stateFile("status.json"), R"({"appliedRevision": 1, "error": "oops"})");
  auto damaged = run("status");
  EXPECT_EQ(damaged.exitCode, 1);
  EXPECT_NE((damaged.out + damaged.err).find("invalidState"), std::string::npos) << damaged.out << damaged.err;
}

// The connector applies to its own service, whose components are the proxy engine and the
// forwarding client; the relay's unit is not its service.
TEST_F(InstalledService, TheConnectorAppliesToItsOwnService) {
  install();
  const std::string dir = bundle_.connectorDir;
  auto apply = [&] {
    return test::runProcess({test::builtProgram("cmd/tavrin-connector/tavrin-connector"), "apply", "--config-dir", dir},
                            environment(dir, "frpc"));
  };
  auto refused = apply();
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("the systemd service is not installed"), std::string::npos) << refused.err;

  test::writeFile(temp_ / "root/etc/systemd/system/tavrin-connector.service", "[Unit]\n");
  auto serving = NewStore(dir, "connector").value()->runState().holdServeLock();
  ASSERT_TRUE(serving) << serving.error().text();
  auto applied = apply();
  ASSERT_EQ(applied.exitCode, 0) << applied.out << applied.err;
  EXPECT_EQ(applied.out, "Applied revision 1\n");
  EXPECT_EQ(calls(), "restart tavrin-connector.service\n");
  auto status = test::runProcess(
      {test::builtProgram("cmd/tavrin-connector/tavrin-connector"), "status", "--config-dir", dir}, environment(dir, "frpc"));
  ASSERT_EQ(status.exitCode, 0) << status.err;
  json::Value shown = parseJSON(status.out);
  EXPECT_EQ(*shown.find("savedIsApplied"), json::Value(true));
  EXPECT_EQ(*shown.find("components"), parseJSON(R"({"frpc": "active", "sing-box": "active"})"));
}

TEST_F(InstalledService, ControllerWaitsForAReportOfThisRestart) {
  for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value.c_str(), 1);
  auto store = NewStore(bundle_.relayDir, "relay").value();
  const json::Value document(store->revisions().load().value());
  auto plan = store->plan(document, store->secrets().values().value());
  ASSERT_TRUE(plan) << plan.error().text();

  struct Case {
    const char* mode;
    std::string outcome;  // "" for success
  };
  const Case cases[] = {
      {"active", ""},
      {"failed", "components failed to start"},
      {"stale", "timed out waiting for components"},
      {"silent", "timed out waiting for components"},
  };
  for (const Case& c : cases) {
    ::unlink(stateFile("runtime.json").c_str());
    setMode(c.mode);
    cli::systemdController controller(*store, cli::relayProgram.serviceUnit());
    controller.deadline = std::chrono::milliseconds(1500);
    controller.pollEvery = std::chrono::milliseconds(100);
    auto restarted = controller.Restart(*document.object(), *plan);
    EXPECT_EQ(restarted ? "" : restarted.error().text(), c.outcome) << c.mode;
    EXPECT_TRUE(sameJSON(parseJSON(test::readFile(stateFile("last-good.json"))), document)) << c.mode;
  }

  // A stop leaves the restarted service nothing to run, and the document it ran kept aside.
  setMode("active");
  ASSERT_TRUE(cli::systemdController(*store, cli::relayProgram.serviceUnit()).Stop());
  EXPECT_FALSE(fs::exists(stateFile("last-good.json")));
  const auto kept = stateFiles("last-good.stopped.");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(sameJSON(parseJSON(test::readFile(stateFile(kept.front()))), document));
}

// Without systemd (a container, another init) the service cannot be restarted: apply refuses
// before it opens the state directory, which stays exactly as it was, old leftovers included.
TEST_F(InstalledService, ApplyRefusesAtOnceWhenSystemdIsNotRunning) {
  install();
  fs::remove(temp_ / "root/run/systemd/system");
  test::writeFile(stateFile("last-good.json"), test::readFile(stateFile("relay.json")));
  test::writeFile(stateFile(".secrets.json-5"), "left over");
  fs::last_write_time(stateFile(".secrets.json-5"), fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(bundle_.relayDir)) {
      if (entry.is_regular_file()) files[entry.path().filename().string()] = test::readFile(entry.path().string());
    }
    return files;
  };
  const auto before = snapshot();

  auto refused = run("apply");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("systemd is not running on this machine, so the installed service cannot be restarted; "
                             "nothing was applied"),
            std::string::npos)
      << refused.out << refused.err;
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(snapshot(), before);
}

// A service whose restart really fails (the unit cannot start) has its last good document kept
// aside, not deleted, and status says that a start now runs nothing.
TEST_F(InstalledService, AFailedServiceRestartKeepsTheLastGoodDocumentAndStatusSaysSo) {
  install();
  auto serving = NewStore(bundle_.relayDir, "relay").value()->runState().holdServeLock();
  ASSERT_TRUE(serving) << serving.error().text();
  ASSERT_EQ(run("apply").exitCode, 0);
  const std::string applied = test::readFile(stateFile("last-good.json"));
  auto before = parseJSON(run("status").out);
  EXPECT_TRUE(sameJSON(*before.find("nextStartRevision"), 1)) << encodeJSON(before).value();

  setMode("broken");
  auto failed = run("apply");
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_NE(failed.err.find("systemctl restart tavrin-relay.service: exit status 1"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("applyFailed"), std::string::npos) << failed.err;
  EXPECT_FALSE(fs::exists(stateFile("last-good.json")));
  const auto kept = stateFiles("last-good.stopped.");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test::readFile(stateFile(kept.front())), applied);

  auto status = run("status");
  ASSERT_EQ(status.exitCode, 0) << status.err;
  json::Value shown = parseJSON(status.out);
  EXPECT_TRUE(sameJSON(*shown.find("appliedRevision"), 1));
  EXPECT_EQ(*shown.find("nextStartRevision"), json::Value());
  EXPECT_EQ(*shown.find("savedIsApplied"), json::Value(false)) << status.out;
}

}  // namespace
}  // namespace tavrin
