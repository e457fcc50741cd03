// The road of an edit through a real server on a paired relay: sign-in, password, the document
// with secret references only, validate, save, status, apply on engines of this process, restore,
// TLS import, recovery, sign-out, and the answers in both languages.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/checks.hpp"
#include "core/durable.hpp"
#include "manager/i18n/localize.hpp"
#include "manager/manager_fixture.hpp"
#include "runtime/relay_plan.hpp"
#include "runtime/runtime.hpp"
#include "store/tls_fixture.hpp"
#include "support/paired_bundle.hpp"

namespace tavrin {
namespace {

using test::Answer;

// Drives a manager through its HTTP interface and checks answers against the store and the ports
// behind it. The first test is one chain: the session, the revision numbers and the documents from
// one answer go into the next request, so its steps cannot be reordered. The second puts damage at
// the document's path and recovers it, round after round, and the third uses up the sign-in
// attempts. Each test builds its own server and directory. `member` copies a key out of an answer
// and gives a default Value when it is absent, so a missing key shows as a failed comparison.
json::Value member(const Answer& answer, std::string_view key) {
  const json::Value value = answer.json();
  const json::Value* found = value.find(key);
  return found ? *found : json::Value();
}

// -1 stands for a document without a usable revision, so a wrong answer ends in a mismatch.
std::int64_t revisionOf(const json::Value& config) { return intValue(config.find("revision")).value_or(-1); }

// The order of the members matters: the pairing writes into `temp`, and `side` opens the relay
// directory the pairing made. Destruction runs backwards, so the server is gone before its
// directory.
struct PairedManager {
  test::TempDir temp;
  test::PairedBundle bundle = test::pairInto(temp.path());
  test::ManagerSide side{test::ManagerSetup{.dir = bundle.relayDir}};
};

// An ASSERT guards the answers that later steps read from. The revisions count up by one with each
// save or restore, while apply makes none: if `next` is 3, `toApply` is 4, the restore gives 5 and
// the moved management port is saved as 6.
TEST(ManagerRoad, AnEditFromSignInToApplyAndBack) {
  PairedManager paired;
  test::ManagerSide& side = paired.side;

  // Bootstrap sign-in, then a password, which ends every session.
  Answer first = side.send(side.post("/api/login", json::Object{{"password", side.bootstrapToken()}}));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(member(first, "needsPassword"), json::Value(true));
  EXPECT_EQ(member(first, "role"), json::Value("relay"));
  const std::string cookie = first.header("set-cookie");
  // The template holds an empty cookie value, so the 43 added are the length of the session value,
  // checked without knowing it.
  EXPECT_EQ(cookie.size(), std::string("tvn_admin=; HttpOnly; SameSite=Strict; Path=/; Max-Age=1800").size() + 43);
  EXPECT_TRUE(cookie.ends_with("; HttpOnly; SameSite=Strict; Path=/; Max-Age=1800")) << cookie;
  // Cutting at the first semicolon leaves the name and value, which is what a client sends back;
  // the attributes stay behind.
  test::SignedIn boot{cookie.substr(0, cookie.find(';')), *member(first, "csrfToken").string()};
  EXPECT_EQ(boot.csrf.size(), 43u);

  const std::string password = "correct horse battery staple";
  Answer set = side.send(side.post("/api/password", json::Object{{"password", password}}, &boot));
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(member(set, "message"), json::Value("管理员密码已设置，所有会话已退出。请重新登录。"));
  EXPECT_EQ(side.send(side.get("/api/session", &boot)).code(), "authenticationRequired");
  test::SignedIn session = side.signIn(password);
  EXPECT_EQ(member(side.send(side.get("/api/session", &session)), "needsPassword"), json::Value(false));

  // The document holds secret references only; export is the same answer.
  Answer config = side.send(side.get("/api/config", &session));
  ASSERT_EQ(config.status, 200) << config.body;
  const json::Object secrets = side.store().secrets().values().value();
  // Without any secret the loop below would pass without checking anything.
  ASSERT_FALSE(secrets.empty());
  for (const auto& [reference, value] : secrets) {
    EXPECT_EQ(config.body.find(*value.string()), std::string::npos) << "secret of " << reference << " in the answer";
  }
  EXPECT_FALSE(member(config, "tlsFiles").array()->empty());
  EXPECT_EQ(side.send(side.get("/api/export", &session)).body, config.body);

  // Validate and save the document moved onto free loopback ports, without and with `secrets`.
  json::Value draft = member(config, "config");
  const test::RelayPorts ports = test::freeRelayPorts();
  test::placeRelay(draft, ports);
  Answer valid = side.send(side.post("/api/validate", json::Object{{"config", draft}}, &session));
  ASSERT_EQ(valid.status, 200) << valid.body;
  EXPECT_EQ(member(valid, "valid"), json::Value(true));
  // Kept for two uses: it is current for the first save, and stale once that save has made a newer
  // revision.
  const std::int64_t stored = revisionOf(draft);
  Answer saved = side.send(side.post("/api/save", json::Object{{"config", draft}, {"expectedRevision", stored}}, &session));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(member(saved, "message"), json::Value("配置已保存，尚未应用。"));
  json::Value next = member(saved, "config");
  Answer savedAgain = side.send(side.post(
      "/api/save", json::Object{{"config", next}, {"expectedRevision", revisionOf(next)}, {"secrets", json::Object{}}},
      &session));
  ASSERT_EQ(savedAgain.status, 200) << savedAgain.body;
  const std::int64_t toApply = revisionOf(member(savedAgain, "config"));
  EXPECT_EQ(toApply, revisionOf(next) + 1);

  // A stale revision is refused, in Chinese by default and in English when asked.
  auto stale = side.post("/api/save", json::Object{{"config", next}, {"expectedRevision", stored}}, &session);
  Answer chinese = side.send(stale);
  EXPECT_EQ(chinese.status, 409);
  EXPECT_TRUE(containsHan(*member(chinese, "message").string())) << chinese.body;
  // en-GB carries the implied weight 1 and outranks zh at 0.5; a regional tag has to count as
  // English.
  stale.headers.emplace_back("Accept-Language", "en-GB,zh;q=0.5");
  Answer english = side.send(stale);
  EXPECT_EQ(english.status, 409);
  EXPECT_EQ(english.code(), chinese.code());
  EXPECT_FALSE(containsHan(*member(english, "message").string())) << english.body;

  // Status, then apply on engines of this process: the proxy engine's port answers afterwards.
  Answer status = side.send(side.get("/api/status", &session));
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(member(status, "managementRestartRequired"), json::Value(false));
  // The failed apply uses up nothing: the same revision is applied further down, once a controller
  // is set.
  EXPECT_EQ(side.send(side.post("/api/apply", json::Object{{"expectedRevision", toApply}}, &session)).code(),
            "applyFailed");  // no controller yet
  Runtime runtime(Role::relay);
  side.store().runState().setController(&runtime);
  Answer applied = side.send(side.post("/api/apply", json::Object{{"expectedRevision", toApply}}, &session));
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_TRUE(test::waitForPort(ports.proxy, 5000));
  EXPECT_TRUE(test::TcpClient(ports.proxy).connected());

  // Restore saves the backup as a new revision.
  Answer restored = side.send(side.post("/api/restore", json::Object{{"expectedRevision", toApply}}, &session));
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(member(restored, "message"), json::Value("旧配置已保存为新修订，尚未应用。"));
  // The restore still expects `toApply`, since applying left the stored revision as it was.
  EXPECT_EQ(revisionOf(member(restored, "config")), toApply + 1);

  // TLS import.
  Answer imported = side.send(side.post(
      "/api/tls", json::Object{{"kind", "certificate"}, {"content", test::tlsFixture().otherCertificate}}, &session));
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_TRUE(member(imported, "file").string()->starts_with("tls/"));

  // A saved change of the management entry waits for a restart of the manager.
  json::Value moved = member(restored, "config");
  *moved.find("management")->find("port") = json::Value(std::int64_t{test::freePort()});
  Answer movedSave = side.send(
      side.post("/api/save", json::Object{{"config", moved}, {"expectedRevision", revisionOf(moved)}}, &session));
  ASSERT_EQ(movedSave.status, 200) << movedSave.body;
  EXPECT_EQ(member(side.send(side.get("/api/status", &session)), "managementRestartRequired"), json::Value(true));
  // The revision is the one the save just made, so the refusal comes from the pending restart and
  // not from a stale number.
  EXPECT_EQ(side.send(side.post("/api/apply", json::Object{{"expectedRevision", revisionOf(moved) + 1}}, &session))
                .code(),
            "managementRestartRequired");

  // A damaged document is set aside and the backup restored.
  test::writeFile(side.store().dir().document(), "{ damaged");
  // 409 and not 401: the session outlives the damage to the document, and recovery through the
  // page depends on that.
  EXPECT_EQ(side.send(side.get("/api/config", &session)).status, 409);
  Answer info = side.send(side.get("/api/recovery", &session));
  ASSERT_EQ(info.status, 200) << info.body;
  Answer recovered = side.send(side.post("/api/recover", json::Object{{"fileHash", member(info, "fileHash")}}, &session));
  ASSERT_EQ(recovered.status, 200) << recovered.body;
  EXPECT_EQ(member(recovered, "message"), json::Value("原文件已另存保留，备份已恢复为新修订，尚未应用。"));
  EXPECT_EQ(side.send(side.get("/api/config", &session)).status, 200);

  // Sign-out clears the cookie; the old session is gone.
  Answer out = side.send(side.post("/api/logout", json::Object{}, &session));
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.body, "{}");
  EXPECT_EQ(out.header("set-cookie"), "tvn_admin=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  EXPECT_EQ(side.send(side.get("/api/status", &session)).status, 401);
  (void)runtime.Stop();
  // `runtime` is declared after `paired` and is destroyed first. Detaching it here keeps the store
  // from holding a pointer to a dead controller while the server is taken down.
  side.store().runState().setController(nullptr);
}

// The page's recovery works for every kind of damage at the document's name: the document is
// refused (the page then offers recovery), the recovery check answers, and recovering restores.
TEST(ManagerRoad, EveryKindOfDamagedDocumentIsRecoveredThroughThePage) {
  PairedManager paired;
  test::ManagerSide& side = paired.side;
  Store& store = side.store();
  // Saving the loaded document unchanged over revision 1 leaves revision 1 as the backup. Each
  // round below expects that same backup, so a recovery must not replace it.
  ASSERT_TRUE(store.revisions().save(json::Value(store.revisions().load().value()), 1, json::Value()));
  const test::SignedIn session = side.signIn();
  const std::string path = store.dir().document();

  std::string huge(50u << 20, '\0');
  // The bytes vary but are the same on every run. The first one is 0, which cannot begin a JSON
  // document.
  for (std::size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The damages are stored as functions because each may only run once the path has been cleared;
  // creating a link fails where the name is taken.
  const std::vector<std::pair<const char*, std::function<void()>>> damages{
      {"50 MB not a document", [&] { test::writeFile(path, huge); }},
      {"dangling link", [&] { std::filesystem::create_symlink(store.dir().file("nowhere.json"), path); }},
      {"looping link", [&] { std::filesystem::create_symlink(path, path); }},
      {"folder", [&] { std::filesystem::create_directory(path); }},
  };
  for (const auto& [what, damage] : damages) {
    // This removes a link itself and not its target, and an empty folder as well, so it clears
    // whatever the round before left at the path.
    std::filesystem::remove(path);
    damage();
    Answer config = side.send(side.get("/api/config", &session));
    EXPECT_EQ(config.status, 409) << what << ": " << config.body;
    EXPECT_EQ(config.code(), "invalidFile") << what;
    Answer info = side.send(side.get("/api/recovery", &session));
    ASSERT_EQ(info.status, 200) << what << ": " << info.body;
    EXPECT_TRUE(sameJSON(member(info, "backupRevision"), 1)) << what;
    Answer recovered =
        side.send(side.post("/api/recover", json::Object{{"fileHash", member(info, "fileHash")}}, &session));
    ASSERT_EQ(recovered.status, 200) << what << ": " << recovered.body;
    EXPECT_EQ(side.send(side.get("/api/config", &session)).status, 200) << what;
  }
}

// Eight wrong passwords are still answered as failed sign-ins. The ninth attempt has the right
// token and is refused all the same, so the limit holds whatever password is sent.
TEST(ManagerRoad, RepeatedFailedSignInsAreLimited) {
  test::ManagerSide side;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(side.send(side.post("/api/login", json::Object{{"password", "wrong"}})).code(), "loginFailed") << i;
  }
  Answer limited = side.send(side.post("/api/login", json::Object{{"password", side.bootstrapToken()}}));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.code(), "rateLimited");
  auto english = side.post("/api/login", json::Object{{"password", "wrong"}});
  english.headers.emplace_back("Accept-Language", "en");
  EXPECT_EQ(member(side.send(english), "message"), json::Value("Too many sign-in attempts. Please try again later."));
}

}  // namespace
}  // namespace tavrin
