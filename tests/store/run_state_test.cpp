// The run state as status and state read it, the components' report, and the dry run of a draft.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/checks.hpp"
#include "core/doc_path.hpp"
#include "engine_plan/open_store.hpp"
#include "store/relay_fixture.hpp"
#include "store/store_helpers.hpp"
#include "store/tls_fixture.hpp"
#include "support/loopback.hpp"
#include "support/paired_bundle.hpp"

namespace tavrin {
namespace {

using test::codeOf;
using test::parseJSON;

// The members depend on their order: the store is opened inside temp, so temp has to be built
// first, and it is destroyed last, once the store is gone.
struct RelayDir {
  test::TempDir temp;
  std::unique_ptr<Store> store = test::openTestStore(temp, "relay");
  std::string file(const std::string& name) { return store->dir().file(name); }
};

// With no status.json, state() still succeeds and gives null for both fields. status() builds on
// that and adds what the store knows itself: desired revision 0, because no document was saved,
// and "unavailable" for both components, because no report exists.
TEST(RunState, BeforeAnyApply) {
  RelayDir dir;
  EXPECT_EQ(json::Value(dir.store->runState().state().value()),
            parseJSON(R"({"appliedRevision": null, "error": null})"));
  auto status = dir.store->runState().status();
  ASSERT_TRUE(status) << test::messageOf(status);
  EXPECT_EQ(json::Value(*status), parseJSON(R"({"appliedRevision": null, "error": null, "desiredRevision": 0,
      "savedIsApplied": false, "nextStartRevision": null, "components": {"sing-box": "unavailable", "frps": "unavailable"}})"));
}

TEST(RunState, ADamagedStateFileBlocksStatusAndIsKept) {
  RelayDir dir;
  // These bytes together set the rules for the file. It must be an object with appliedRevision
  // present as an integer or null, error may not be a number or an arbitrary text such as "oops",
  // and an unknown key is refused rather than ignored.
  for (const char* bytes : {
           "{ not json",
           "[]",
           R"({"error": null})",
           R"({"appliedRevision": "3"})",
           R"({"appliedRevision": 1.5})",
           R"({"appliedRevision": 3, "error": "oops"})",
           R"({"appliedRevision": 3, "error": 7})",
           R"({"appliedRevision": 3, "extra": true})",
       }) {
    test::writeFile(dir.file("status.json"), bytes);
    EXPECT_EQ(codeOf(dir.store->runState().state()), "invalidState") << bytes;
    auto status = dir.store->runState().status();
    EXPECT_EQ(codeOf(status), "invalidState") << bytes;
    EXPECT_EQ(test::messageOf(status), "运行状态文件损坏，原文件已保留。");
    EXPECT_EQ(test::readFile(dir.file("status.json")), bytes);
  }
  // The accepted forms show what is optional: failedRevision and appliedAt may be there or not,
  // and an error may stand beside a null appliedRevision or a number. state() must hand back the
  // same members, so nothing is dropped or filled in.
  for (const char* bytes : {
           R"({"appliedRevision": 3, "error": "applyFailed", "failedRevision": 4, "appliedAt": 1700000000})",
           R"({"appliedRevision": null, "error": "stateRecovered"})",
           R"({"appliedRevision": 2, "error": "legacyRuntimeRolledBack"})",
       }) {
    test::writeFile(dir.file("status.json"), bytes);
    EXPECT_EQ(json::Value(dir.store->runState().state().value()), parseJSON(bytes));
  }
}

// A FIFO put in the place of a state file must not hang its reader (under the server: every
// request that reads it); each reader refuses it at once with the code it gives any damaged file.
TEST(StateFiles, AFifoInPlaceOfAStateFileIsRefusedAtOnce) {
  // The readers return different result types, so each lambda reduces its own to the error code,
  // which lets one loop check them all.
  struct Case {
    std::string file;
    std::function<std::string(const Store&)> read;
    std::string code;
  };
  const Case cases[] = {
      {"relay.json", [](const Store& s) { return codeOf(s.revisions().load()); }, "invalidFile"},
      {"status.json", [](const Store& s) { return codeOf(s.runState().state()); }, "invalidState"},
      {"secrets.json", [](const Store& s) { return codeOf(s.secrets().values()); }, "invalidFile"},
      {"revision.json", [](const Store& s) { return codeOf(s.revisions().revisionClock(0)); }, "invalidFile"},
  };
  for (const Case& c : cases) {
    // A new directory for each case keeps the FIFO of one reader from being met by the next. The
    // code is captured outside the lambda, so returning in time and refusing with the right code
    // are checked separately.
    RelayDir dir;
    std::string code;
    EXPECT_TRUE(test::returnsDespiteFifo(dir.file(c.file), [&] { code = c.read(*dir.store); })) << c.file;
    EXPECT_EQ(code, c.code) << c.file;
  }
}

TEST(RunState, ComponentsComeFromTheServingProcessReport) {
  RelayDir dir;
  // The lock has to stay in this variable for the whole test. Were it released, the recorded
  // states would read as "stopped" and the checks below would no longer test how the report is
  // parsed.
  auto serving = dir.store->runState().holdServeLock();  // this process plays the serving one
  ASSERT_TRUE(serving) << serving.error().text();
  dir.store->runState().writeRuntimeState(json::Value(4), {{Component::proxy, "active"}, {Component::forwardServer, "failed"}});
  json::Value report = parseJSON(test::readFile(dir.file("runtime.json")));
  // Numbers read from a file are held as number text, so they are compared by JSON value instead
  // of with plain equality. For updatedAt only the type is checked, since its value depends on the
  // clock.
  EXPECT_TRUE(sameJSON(*report.find("revision"), 4));
  EXPECT_TRUE(sameJSON(*report.find("pid"), static_cast<std::int64_t>(::getpid())));
  EXPECT_TRUE(intValue(report.find("updatedAt")));
  EXPECT_EQ(dir.store->runState().recordedComponents(),
            (ComponentStates{{Component::proxy, "active"}, {Component::forwardServer, "failed"}}));

  // Only the role's two keys are taken, and only text values; anything unreadable gives the defaults.
  test::writeFile(dir.file("runtime.json"), R"({"components": {"sing-box": 1, "frps": "active", "frpc": "active"}})");
  // The text "active" for frps is kept. The number 1 for sing-box falls back to "unavailable"
  // without spoiling its neighbour, and frpc is left out because it is not a component of this
  // role.
  EXPECT_EQ(dir.store->runState().recordedComponents(),
            (ComponentStates{{Component::proxy, "unavailable"}, {Component::forwardServer, "active"}}));
  test::writeFile(dir.file("runtime.json"), "garbage");
  EXPECT_EQ(dir.store->runState().recordedComponents(),
            (ComponentStates{{Component::proxy, "unavailable"}, {Component::forwardServer, "unavailable"}}));
}

// The report outlives its writer (kill -9 leaves it as it was, pid and all): it counts only while
// the writer still holds the serve lock, and a second server is refused while it does.
TEST(RunState, AReportCountsOnlyWhileItsWriterServes) {
  RelayDir dir;
  auto serving = dir.store->runState().holdServeLock();
  ASSERT_TRUE(serving) << serving.error().text();
  dir.store->runState().writeRuntimeState(json::Value(4), {{Component::proxy, "active"}, {Component::forwardServer, "active"}});

  // The second attempt comes from the same process and must fail all the same, so the lock may not
  // be one that a process can simply take twice. The error names the directory and the pid of the
  // holder.
  auto second = dir.store->runState().holdServeLock();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "serve already running for " + dir.store->dir().path + " (pid " + std::to_string(::getpid()) + ")");
  // The refused attempt must leave the first lock and its report untouched, so the states still
  // count.
  EXPECT_EQ(dir.store->runState().recordedComponents(),
            (ComponentStates{{Component::proxy, "active"}, {Component::forwardServer, "active"}}));

  serving->release();
  const std::string report = test::readFile(dir.file("runtime.json"));
  // "stopped" and "unavailable" mean different things: a readable report whose writer no longer
  // holds the lock gives "stopped", while a missing or unreadable report gives "unavailable".
  EXPECT_EQ(dir.store->runState().recordedComponents(),
            (ComponentStates{{Component::proxy, "stopped"}, {Component::forwardServer, "stopped"}}));
  auto status = dir.store->runState().status();
  ASSERT_TRUE(status) << test::messageOf(status);
  EXPECT_EQ(status->at("components"), parseJSON(R"({"sing-box": "stopped", "frps": "stopped"})"));
  EXPECT_EQ(test::readFile(dir.file("runtime.json")), report) << "reading the report changes nothing";
  EXPECT_TRUE(dir.store->runState().holdServeLock()) << "the next server takes the directory";
}

// What status says of the applied document: nothing while it reads as an object (or before any
// apply), lastGoodDamaged for anything else in its place, which stays as it was.
TEST(RunState, StatusShowsADamagedLastGood) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> place;
    bool damaged;
  };
  const std::string whole = R"({"revision": 3, "schemaVersion": 1})";
  // Cutting at 20 characters leaves {"revision": 3, "sch, which ends inside the second key. The
  // dangling link must count as damaged although its target does not exist, so a check that
  // follows links would wrongly take it for a missing file.
  const Case cases[] = {
      {"missing", [](const std::string&) {}, false},
      {"a document", [&](const std::string& file) { test::writeFile(file, whole); }, false},
      {"cut short", [&](const std::string& file) { test::writeFile(file, whole.substr(0, 20)); }, true},
      {"empty", [](const std::string& file) { test::writeFile(file, ""); }, true},
      {"not an object", [](const std::string& file) { test::writeFile(file, "[3]"); }, true},
      {"a folder", [](const std::string& file) { std::filesystem::create_directory(file); }, true},
      {"a link to nothing", [](const std::string& file) { std::filesystem::create_symlink(file + ".gone", file); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayDir dir;
    c.place(dir.file("last-good.json"));
    // The snapshot is taken after the file is placed and before anything reads it, so the
    // comparison at the end proves that neither status() nor lastGood() repairs, moves or removes
    // it.
    const auto before = test::snapshot(dir.store->dir().path);
    auto status = dir.store->runState().status();
    ASSERT_TRUE(status) << test::messageOf(status);
    // Damage here does not block status(), unlike a damaged status.json: the call succeeds and
    // carries a flag. The key appears only when there is damage, so readers test for its presence,
    // and lastGood() itself succeeds for a missing file.
    if (c.damaged) {
      EXPECT_EQ(status->at("lastGoodDamaged"), json::Value(true));
      EXPECT_EQ(test::messageOf(dir.store->runState().lastGood()), dir.file("last-good.json") + " is damaged");
    } else {
      EXPECT_FALSE(status->contains("lastGoodDamaged"));
      EXPECT_TRUE(dir.store->runState().lastGood());
    }
    EXPECT_EQ(test::snapshot(dir.store->dir().path), before);
  }
}

TEST(DryRun, RelayChecksTheDraftWithoutWriting) {
  RelayDir dir;
  json::Value draft = test::relayWithTLS(*dir.store);
  // Taken once the draft is built, so whatever the fixture stored for its TLS files belongs to the
  // starting state and only writes by test() would show.
  const auto before = test::snapshot(dir.store->dir().path);
  auto tested = dir.store->test(draft, json::Value(test::relaySecretUpdate()));
  ASSERT_TRUE(tested) << test::messageOf(tested);
  // Null means that no probe was made, which is different from the true or false a connector
  // reports. The draft revision is 0 because this draft was never saved.
  EXPECT_EQ(tested->at("relayTcpReachable"), json::Value());
  EXPECT_EQ(tested->at("configValid"), json::Value(true));
  EXPECT_TRUE(sameJSON(tested->at("draftRevision"), 0));
  EXPECT_EQ(tested->at("message"), json::Value("组件配置已通过；TCP 可达不等于代理认证、家庭隧道或媒体播放成功。"));
  EXPECT_EQ(test::snapshot(dir.store->dir().path), before);

  // A key that is not the certificate's passes the document rules, not the engine's check.
  test::setAt(draft, {"frps", "transport", "tls", "keyFile"},
              test::importPEM(*dir.store, "privateKey", test::tlsFixture().rsaKey));
  auto refused = dir.store->test(draft, json::Value(test::relaySecretUpdate()));
  // The failed engine check comes back as a coded error with status 400, not as a result whose
  // configValid is false.
  EXPECT_EQ(codeOf(refused), "componentCheckFailed");
  EXPECT_EQ(refused.error().configError()->Status, 400);
}

TEST(DryRun, ConnectorProbesTheRelayOverTCP) {
  test::TempDir temp;
  test::EchoServer relay;
  auto bundle = test::pairInto(temp.path(), {.host = "127.0.0.1", .port = relay.port()});
  auto store = NewStore(bundle.connectorDir, "connector").value();
  const json::Value saved(store->revisions().load().value());
  // The null update means that no secrets are given, so the check has to work with those the
  // pairing stored. The echo server really listens on the paired port, which makes the probe
  // succeed.
  auto reachable = store->test(saved, json::Value());
  ASSERT_TRUE(reachable) << test::messageOf(reachable);
  EXPECT_EQ(reachable->at("relayTcpReachable"), json::Value(true));

  json::Value elsewhere = saved;
  test::setAt(elsewhere, {"singBox", "outbound", "server_port"}, test::freePort());
  // Only the port changes, to one where nothing is expected to listen. An unreachable relay is a
  // finding and not an error: test() still succeeds, and configValid stays true beside the false
  // probe.
  auto unreachable = store->test(elsewhere, json::Value());
  ASSERT_TRUE(unreachable) << test::messageOf(unreachable);
  EXPECT_EQ(unreachable->at("relayTcpReachable"), json::Value(false));
  EXPECT_EQ(unreachable->at("configValid"), json::Value(true));
}

}  // namespace
}  // namespace tavrin
