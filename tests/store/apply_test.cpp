// Applying saved revisions to the engines of this process, on free loopback ports.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "core/checks.hpp"
#include "core/clock.hpp"
#include "core/doc_path.hpp"
#include "runtime/relay_plan.hpp"
#include "runtime/runtime.hpp"
#include "store/relay_fixture.hpp"
#include "store/store_helpers.hpp"
#include "store/tls_fixture.hpp"
#include "support/loopback.hpp"

namespace tavrin {
namespace {
namespace fs = std::filesystem;

using test::codeOf;
using test::messageOf;
using test::parseJSON;
using States = ComponentStates;

const States running{{Component::proxy, "active"}, {Component::forwardServer, "active"}};
const States stopped{{Component::proxy, "inactive"}, {Component::forwardServer, "inactive"}};

bool listening(int port) { return test::TcpClient(port).connected(); }

// A relay state directory whose engines run in this process.
struct RelaySide {
  test::TempDir temp;
  std::unique_ptr<Store> store = test::openTestStore(temp, "relay");
  test::RelayPorts ports = test::freeRelayPorts();
  Runtime runtime{Role::relay};

  RelaySide() { store->runState().setController(&runtime); }

  // Saves the document (placed on `at`) as the next revision and returns that revision.
  std::int64_t save(const test::RelayPorts& at) {
    auto current = store->revisions().load().value();
    const bool first = !fs::exists(store->dir().document());
    json::Value draft = first ? test::relayWithTLS(*store) : json::Value(current);
    test::placeRelay(draft, at);
    auto saved = store->revisions().save(draft, first ? json::Value(0) : current.at("revision"),
                                         first ? json::Value(test::relaySecretUpdate()) : json::Value());
    EXPECT_TRUE(saved) << messageOf(saved);
    return saved ? *intValue(&saved->at("revision")) : 0;
  }
  std::int64_t save() { return save(ports); }

  json::Value stateFile() { return parseJSON(test::readFile(store->dir().file("status.json"))); }
  json::Value file(const std::string& name) { return parseJSON(test::readFile(store->dir().file(name))); }
  json::Value document() { return json::Value(store->revisions().load().value()); }
};

// A controller whose restarts fail as scripted: for the failures real engines cannot give on
// demand, such as a last good revision that no longer starts.
struct ScriptedController final : Controller {
  std::vector<bool> restartResults;  // one per Restart call, in order; missing ones succeed
  std::vector<std::string> calls;

  States Components() override { return stopped; }
  Result<void> Restart(const json::Object& document, const Plan&) override {
    calls.push_back("restart " + jsonText(document.at("revision")));
    bool ok = calls.size() > restartResults.size() || restartResults[calls.size() - 1];
    if (!ok) return failPlain("scripted restart failure");
    return {};
  }
  Result<void> Stop() override {
    calls.push_back("stop");
    return {};
  }
};

TEST(Apply, RunsTheSavedRevisionAndRecordsIt) {
  RelaySide side;
  ASSERT_EQ(side.save(), 1);
  const std::int64_t before = unixSeconds();
  auto applied = side.store->apply(1, side.runtime);
  ASSERT_TRUE(applied) << messageOf(applied);
  EXPECT_TRUE(sameJSON(json::Value(*applied), parseJSON(R"({"error": null, "appliedRevision": 1, "cutConnections": 0})")))
      << encodeCompact(json::Value(*applied), false).value();
  EXPECT_EQ(side.runtime.Components(), running);
  EXPECT_TRUE(listening(side.ports.proxy));
  EXPECT_TRUE(listening(side.ports.control));

  EXPECT_EQ(side.file("last-good.json"), side.document());
  json::Value state = side.stateFile();
  auto appliedAt = intValue(state.find("appliedAt"));
  ASSERT_TRUE(appliedAt);
  EXPECT_GE(*appliedAt, before);
  EXPECT_LE(*appliedAt, unixSeconds());
  state.object()->erase("appliedAt");
  EXPECT_EQ(state, parseJSON(R"({"error": null, "appliedRevision": 1})"));

  auto status = side.store->runState().status().value();
  EXPECT_EQ(status.at("savedIsApplied"), json::Value(true));
  EXPECT_TRUE(sameJSON(status.at("desiredRevision"), 1));
  EXPECT_EQ(status.at("components"), json::Value(json::Object{{"sing-box", "active"}, {"frps", "active"}}));

  // The same document again: nothing to keep as the previous good one.
  ASSERT_TRUE(side.store->apply(1, side.runtime));
  EXPECT_FALSE(fs::exists(side.store->dir().file("previous-good.json")));

  // A new revision: the one it replaces becomes the previous good document.
  const json::Value first = side.document();
  ASSERT_EQ(side.save(), 2);
  EXPECT_EQ(side.store->runState().status().value().at("savedIsApplied"), json::Value(false));
  ASSERT_TRUE(side.store->apply(2, side.runtime));
  EXPECT_EQ(side.file("previous-good.json"), first);
  EXPECT_EQ(side.file("last-good.json"), side.document());
  EXPECT_EQ(side.store->runState().status().value().at("savedIsApplied"), json::Value(true));
}

// The files of the state directory whose names begin with `prefix`.
std::vector<std::string> filesNamed(const Store& store, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(store.dir().path)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) found.push_back(name);
  }
  return found;
}

// A damaged last-good.json (or previous-good.json, which a changed revision replaces) is kept
// under a damaged copy's name before the apply replaces it; a link stays that very link.
TEST(Apply, KeepsADamagedLastGoodDocumentAsideBeforeReplacingIt) {
  const std::vector<std::string> damagedBytes{"{not json", "[1, 2]\n", ""};
  for (const std::string& file : {std::string("last-good"), std::string("previous-good")}) {
    for (const std::string& bytes : damagedBytes) {
      RelaySide side;
      ASSERT_EQ(side.save(), 1);
      ScriptedController controller;
      if (file == "previous-good") {
        ASSERT_TRUE(side.store->apply(1, controller));
        ASSERT_EQ(side.save(), 2);
      }
      const std::string path = side.store->dir().file(file + ".json");
      test::writeFile(path, bytes);
      const std::int64_t revision = file == "previous-good" ? 2 : 1;
      ASSERT_TRUE(side.store->apply(revision, controller)) << file << " " << bytes;
      const auto kept = filesNamed(*side.store, file + ".damaged.");
      ASSERT_EQ(kept.size(), 1u) << file << " " << bytes;
      EXPECT_EQ(test::readFile(side.store->dir().file(kept.front())), bytes);
      EXPECT_TRUE(fs::exists(side.store->dir().file("last-good.json")));
    }
  }

  RelaySide side;
  ASSERT_EQ(side.save(), 1);
  fs::create_symlink(side.temp / "nowhere", side.store->dir().file("last-good.json"));
  ScriptedController controller;
  ASSERT_TRUE(side.store->apply(1, controller));
  const auto kept = filesNamed(*side.store, "last-good.damaged.");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(fs::is_symlink(side.store->dir().file(kept.front())));
  EXPECT_EQ(side.file("last-good.json"), side.document());
}

TEST(Apply, AnyOtherRevisionIsAConflictAndRunsNothing) {
  RelaySide side;
  ASSERT_EQ(side.save(), 1);
  for (const char* expected : {"0", "2", "\"1\"", "null", "1.0"}) {
    auto refused = side.store->apply(parseJSON(expected), side.runtime);
    EXPECT_EQ(codeOf(refused), "conflict") << expected;
    EXPECT_EQ(messageOf(refused), "配置已修改，未应用其他修订。");
    EXPECT_EQ(refused.error().configError()->Status, 409);
  }
  EXPECT_EQ(side.runtime.Components(), stopped);
  EXPECT_FALSE(fs::exists(side.store->dir().file("status.json")));
  EXPECT_FALSE(fs::exists(side.store->dir().file("last-good.json")));
}

TEST(Apply, AFailedEngineCheckIsRecordedWithoutTouchingTheEngines) {
  RelaySide side;
  ASSERT_EQ(side.save(), 1);
  ASSERT_TRUE(side.store->apply(1, side.runtime));
  const json::Value applied = side.stateFile();

  // Revision 2 names a key that passes the document rules but does not belong to the certificate:
  // only the engine's own check finds that.
  auto current = side.store->revisions().load().value();
  json::Value draft(current);
  test::setAt(draft, {"singBox", "inbound", "tls", "key_path"},
              test::importPEM(*side.store, "privateKey", test::tlsFixture().rsaKey));
  ASSERT_TRUE(side.store->revisions().save(draft, current.at("revision"), json::Value()));

  testing::internal::CaptureStderr();
  auto refused = side.store->apply(2, side.runtime);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(codeOf(refused), "applyFailed");
  EXPECT_EQ(messageOf(refused), "配置已保存但未生效；已尝试恢复上一份运行配置。");
  EXPECT_NE(log.find("apply revision 2 failed: "), std::string::npos) << log;
  const json::Object secrets = side.store->secrets().values().value();
  for (const auto& [reference, value] : secrets) {
    EXPECT_EQ(log.find(*value.string()), std::string::npos) << "the log holds a secret";
  }

  // Revision 1 still runs and is still the applied one; the failure names revision 2.
  EXPECT_EQ(side.runtime.Components(), running);
  EXPECT_TRUE(listening(side.ports.proxy));
  json::Value expected = applied;
  expected.object()->insert_or_assign("error", "applyFailed");
  expected.object()->insert_or_assign("failedRevision", json::Value(2));
  EXPECT_TRUE(sameJSON(side.stateFile(), expected)) << jsonText(side.stateFile());
  EXPECT_TRUE(sameJSON(*side.file("last-good.json").find("revision"), 1));
}

TEST(Apply, AFailedRestartBringsTheLastGoodRevisionBack) {
  RelaySide side;
  ASSERT_EQ(side.save(), 1);
  ASSERT_TRUE(side.store->apply(1, side.runtime));

  // Revision 2 moves the proxy onto a port that is taken.
  test::EchoServer occupant;
  test::RelayPorts blocked = side.ports;
  blocked.proxy = occupant.port();
  ASSERT_EQ(side.save(blocked), 2);
  testing::internal::CaptureStderr();
  auto refused = side.store->apply(2, side.runtime);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(codeOf(refused), "applyFailed");
  EXPECT_EQ(side.runtime.Components(), running);
  EXPECT_TRUE(listening(side.ports.proxy));
  EXPECT_TRUE(sameJSON(*side.stateFile().find("appliedRevision"), 1));
  EXPECT_TRUE(sameJSON(*side.stateFile().find("failedRevision"), 2));
  EXPECT_TRUE(sameJSON(*side.file("last-good.json").find("revision"), 1));
  auto status = side.store->runState().status().value();
  EXPECT_EQ(status.at("savedIsApplied"), json::Value(false));
  EXPECT_EQ(status.at("error"), json::Value("applyFailed"));
}

TEST(Apply, AFailedRestartWithNothingToFallBackToStopsTheEngines) {
  RelaySide side;
  test::EchoServer occupant;
  test::RelayPorts blocked = side.ports;
  blocked.proxy = occupant.port();
  ASSERT_EQ(side.save(blocked), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(codeOf(side.store->apply(1, side.runtime)), "applyFailed");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(side.runtime.Components(), stopped);
  EXPECT_FALSE(listening(side.ports.control));
  EXPECT_EQ(side.stateFile(), parseJSON(R"({"appliedRevision": null, "error": "applyFailed", "failedRevision": 1})"));
  EXPECT_FALSE(fs::exists(side.store->dir().file("last-good.json")));
}

TEST(Apply, ALastGoodRevisionThatFailsTooEndsInAStop) {
  RelaySide side;
  ASSERT_EQ(side.save(), 1);
  ScriptedController works;
  ASSERT_TRUE(side.store->apply(1, works));
  ASSERT_EQ(side.save(), 2);

  ScriptedController fails;
  fails.restartResults = {false, false};
  testing::internal::CaptureStderr();
  EXPECT_EQ(codeOf(side.store->apply(2, fails)), "applyFailed");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(fails.calls, (std::vector<std::string>{"restart 2", "restart 1", "stop"}));

  ScriptedController recovers;
  recovers.restartResults = {false, true};
  testing::internal::CaptureStderr();
  EXPECT_EQ(codeOf(side.store->apply(2, recovers)), "applyFailed");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(recovers.calls, (std::vector<std::string>{"restart 2", "restart 1"}));
}

// A controller whose restart takes a while and tells when it has begun.
struct SlowController final : Controller {
  std::promise<void> entered;
  std::mutex mu;
  std::vector<std::string> events;

  States Components() override { return stopped; }
  Result<void> Restart(const json::Object&, const Plan&) override {
    entered.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard lock(mu);
    events.push_back("restarted");
    return {};
  }
  Result<void> Stop() override { return {}; }
};

TEST(Apply, HoldsTheLockWhileTheEnginesRestart) {
  RelaySide side;
  ASSERT_EQ(side.save(), 1);
  SlowController controller;
  std::thread applying([&] { EXPECT_TRUE(side.store->apply(1, controller)); });
  controller.entered.get_future().wait();
  // A save begun during the restart waits for the apply to end.
  auto current = side.store->revisions().load().value();
  EXPECT_TRUE(side.store->revisions().save(json::Value(current), 1, json::Value()));
  {
    std::lock_guard lock(controller.mu);
    controller.events.push_back("saved");
  }
  applying.join();
  EXPECT_EQ(controller.events, (std::vector<std::string>{"restarted", "saved"}));
}

TEST(Apply, ADamagedRunStateDoesNotBlockIt) {
  RelaySide side;
  ASSERT_EQ(side.save(), 1);
  test::writeFile(side.store->dir().file("status.json"), "{ not json");
  ScriptedController controller;
  ASSERT_TRUE(side.store->apply(1, controller));
  EXPECT_EQ(side.store->runState().state().value().at("error"), json::Value());
}

}  // namespace
}  // namespace tavrin
