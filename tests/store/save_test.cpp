/*
 * Saves relay documents into temporary state directories and compares what each save returns with
 * what it leaves on disk. A save takes a draft, the revision the caller expects to be stored and
 * an optional secret update; when it goes through, the document, its backup, the secrets and the
 * revision clock move on together. Refusals are checked by comparing snapshots of the whole
 * directory. Failed writes are provoked with a file size limit, and competing saves with forked
 * child processes that meet on the directory's lock file.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "cli/pair/pair.hpp"
#include "core/checks.hpp"
#include "core/doc_path.hpp"
#include "core/durable.hpp"
#include "engine_plan/open_store.hpp"
#include "store/relay_fixture.hpp"
#include "store/store_helpers.hpp"

namespace tavrin {
namespace {

using test::codeOf;
using test::messageOf;
using test::parseJSON;
using test::readFile;
using test::setAt;
using test::snapshot;

// A default value is JSON null, which as a secret update means that every reference stays as it
// is.
const json::Value noUpdate;

// Needs a document with an integer revision: at() throws when the member is missing, and the
// parsed number is dereferenced without a check.
std::int64_t revisionOf(const json::Object& document) { return *intValue(&document.at("revision")); }

// A copy of the member at a key path (null when it is missing).
json::Value member(const json::Object& document, std::initializer_list<std::string_view> path) {
  json::Value whole(document);
  const json::Value* found = at(&whole, path);
  return found ? *found : json::Value();
}

// The document as a reader of its file sees it (numbers as number text), for comparisons.
json::Value asRead(const json::Object& document) { return clone(json::Value(document)); }
// An unreadable or missing file becomes null, so a comparison with a real document fails as a
// normal expectation instead of ending the test run.
json::Value asRead(const std::optional<json::Object>& document) {
  return document ? asRead(*document) : json::Value();
}

// Gives an empty string both for a missing member and for one that is not text.
std::string textMember(const json::Object& document, std::initializer_list<std::string_view> path) {
  json::Value found = member(document, path);
  return found.isString() ? *found.string() : "";
}

// A relay state directory whose documents pass validation once their secrets are set.
struct RelayDir {
  // Each member is built from the one before it: the store opens inside temp, and the draft is
  // made with the store. Reordering them would use a member before it exists.
  test::TempDir temp;
  std::unique_ptr<Store> store = test::openTestStore(temp, "relay");
  json::Value draft = test::relayWithTLS(*store);

  // Saves the stored document unchanged (or with an update) and returns it.
  json::Object saveAgain(const json::Value& update = nullptr) {
    // Loading first means the expected revision is the stored one, whatever earlier saves did, so
    // this save cannot conflict unless something else writes in between.
    auto current = store->revisions().load().value();
    auto saved = store->revisions().save(json::Value(current), current.at("revision"), update);
    EXPECT_TRUE(saved) << messageOf(saved);
    return saved ? *saved : json::Object{};
  }
  json::Object firstSave() {
    // Expected revision 0 stands for "nothing stored yet". The update has to supply the secrets,
    // since the directory holds none before the first save.
    auto saved = store->revisions().save(draft, 0, json::Value(test::relaySecretUpdate()));
    EXPECT_TRUE(saved) << messageOf(saved);
    return saved ? *saved : json::Object{};
  }
  std::string revisionFile() { return readFile(store->dir().file("revision.json")); }
};

TEST(Save, FirstSaveIssuesRevisionOneWithoutBackup) {
  RelayDir dir;
  json::Object update = test::relaySecretUpdate();
  // 40 characters lie within the 32 to 4096 that a token may have, and setting the token here
  // gives the test a known value to look for.
  const std::string token(40, 't');
  update["token"] = token;
  auto saved = dir.store->revisions().save(dir.draft, 0, json::Value(update));
  ASSERT_TRUE(saved) << messageOf(saved);

  EXPECT_EQ(revisionOf(*saved), 1);
  EXPECT_EQ(parseJSON(dir.revisionFile()), parseJSON(R"({"lastIssuedRevision": 1})"));
  EXPECT_FALSE(std::filesystem::exists(dir.store->dir().file("relay.backup.json")));
  EXPECT_EQ(asRead(dir.store->revisions().load().value()), asRead(*saved));
  // All files of the directory, the lock file included, are readable and writable by their owner
  // only, because secrets are kept here.
  for (const char* name : {"relay.json", "revision.json", "secrets.json", ".lock"}) {
    EXPECT_EQ(test::fileMode(dir.store->dir().file(name)), 0600u) << name;
  }
  EXPECT_EQ(test::fileMode(dir.store->dir().path), 0700u);

  // The document holds references only; the values are in secrets.json under those references.
  const std::string reference = textMember(*saved, {"frps", "auth", "token"});
  // 39 is the 7 characters of "secret:" followed by 32 more.
  EXPECT_EQ(reference.size(), 39u);
  EXPECT_TRUE(reference.starts_with("secret:"));
  auto secrets = dir.store->secrets().values().value();
  // One entry for the token and one for the uuid of each of the two users.
  EXPECT_EQ(secrets.size(), 3u);
  EXPECT_EQ(secrets.at(reference), json::Value(token));
  std::string response = encodeJSON(json::Value(*saved)).value();
  std::string stored = readFile(dir.store->dir().document());
  // Each plain value is searched for in the returned document and in the file, since a secret
  // could leak through either one.
  for (const auto& [key, value] : update) {
    EXPECT_EQ(response.find(*value.string()), std::string::npos) << key;
    EXPECT_EQ(stored.find(*value.string()), std::string::npos) << key;
  }
  json::Value users = member(*saved, {"singBox", "inbound", "users"});
  EXPECT_EQ(secrets.at(*(*users.array())[1].find("uuid")->string()), update.at("uuid:app"));
}

TEST(Save, EverySaveKeepsThePreviousDocumentAsBackup) {
  RelayDir dir;
  json::Object first = dir.firstSave();
  json::Value edited(first);
  setAt(edited, {"log", "level"}, "info");
  auto second = dir.store->revisions().save(edited, 1, noUpdate);
  ASSERT_TRUE(second) << messageOf(second);
  EXPECT_EQ(revisionOf(*second), 2);
  // The backup is one step behind: it holds revision 1 while the document is at 2, and after the
  // third save it holds 2. Older documents are not kept there.
  EXPECT_EQ(asRead(dir.store->dir().readOptional("relay.backup.json")), asRead(first));
  EXPECT_EQ(textMember(*second, {"log", "level"}), "info");
  // With no update the references stay as they were.
  EXPECT_EQ(member(*second, {"singBox", "inbound", "users"}), member(first, {"singBox", "inbound", "users"}));
  EXPECT_EQ(member(*second, {"frps", "auth"}), member(first, {"frps", "auth"}));

  json::Object third = dir.saveAgain();
  EXPECT_EQ(revisionOf(third), 3);
  EXPECT_EQ(asRead(dir.store->dir().readOptional("relay.backup.json")), asRead(*second));
}

TEST(Save, SecretUpdates) {
  RelayDir dir;
  json::Object first = dir.firstSave();
  const std::string firstToken = textMember(first, {"frps", "auth", "token"});
  auto secretsBefore = dir.store->secrets().values().value();

  // The same value again still gets a new reference; the old value stays for older revisions.
  json::Value same(first);
  // The update carries the value that is already stored. It is not recognised as unchanged, so the
  // count of secrets goes from 3 to 4, and the old and the new reference both lead to the same
  // text.
  auto resent =
      dir.store->revisions().save(same, 1, json::Value(json::Object{{"token", secretsBefore.at(firstToken)}}));
  ASSERT_TRUE(resent) << messageOf(resent);
  const std::string newToken = textMember(*resent, {"frps", "auth", "token"});
  EXPECT_NE(newToken, firstToken);
  auto secretsAfter = dir.store->secrets().values().value();
  EXPECT_EQ(secretsAfter.size(), secretsBefore.size() + 1);
  EXPECT_EQ(secretsAfter.at(newToken), secretsBefore.at(firstToken));
  EXPECT_TRUE(secretsAfter.contains(firstToken));

  // null keeps the reference; a value given for one user changes only that user.
  json::Value current(*resent);
  std::string fresh = cli::newUUID();
  // The expected revision is 2 because resending the token was the second save. The users are
  // compared by position: the first must be untouched, and the second gets a new reference that
  // leads to the new uuid.
  auto perUser = dir.store->revisions().save(current, 2, parseJSON(R"({"token": null, "uuid:app": ")" + fresh + "\"}"));
  ASSERT_TRUE(perUser) << messageOf(perUser);
  const json::Array before = *at(&current, {"singBox", "inbound", "users"})->array();
  const json::Array after = *member(*perUser, {"singBox", "inbound", "users"}).array();
  EXPECT_EQ(after[0], before[0]);
  EXPECT_NE(after[1], before[1]);
  EXPECT_EQ(dir.store->secrets().values().value().at(*after[1].find("uuid")->string()), json::Value(fresh));
  EXPECT_EQ(textMember(*perUser, {"frps", "auth", "token"}), newToken);
}

TEST(Save, RefusedSecretUpdatesChangeNothing) {
  RelayDir dir;
  json::Object saved = dir.firstSave();
  struct Case {
    std::string update;
    std::string code;
    std::string message;
  };
  // Keys are checked before values, so "aaa" is reported although the token in the same update is
  // a number. An empty token counts as missing, while a short one counts as invalid, and these
  // have different codes. A user's uuid must be addressed as uuid: and a known user name; the bare
  // key is refused.
  std::vector<Case> cases = {
      {R"({"token": ""})", "missingSecret", "请设置必需的连接凭据。"},
      {R"({"uuid:guest": "f47ac10b-58cc-4372-a567-0e02b2c3d479"})", "invalidSecret", "此端不支持机密字段 uuid:guest。"},
      {R"({"uuid": "f47ac10b-58cc-4372-a567-0e02b2c3d479"})", "invalidSecret", "此端不支持机密字段 uuid。"},
      // Keys are taken in byte order: the first unsupported one is named, whatever the others hold.
      {R"({"zzz": 1, "token": 5, "aaa": 2})", "invalidSecret", "此端不支持机密字段 aaa。"},
      {R"({"uuid:home": "not-a-uuid"})", "invalidSecret", "UUID 格式无效。"},
      {R"({"token": "short"})", "invalidSecret", "frp auth.token 须为 32–4096 字符。"},
      {R"(["token"])", "invalidSecret", "机密更新格式无效。"},
      {R"("token")", "invalidSecret", "机密更新格式无效。"},
  };
  auto before = snapshot(dir.store->dir().path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    auto result = dir.store->revisions().save(json::Value(saved), 1, parseJSON(c.update));
    EXPECT_EQ(codeOf(result), c.code);
    EXPECT_EQ(messageOf(result), c.message);
    // The snapshot includes revision.json, so a refused update may not even use up a revision
    // number.
    EXPECT_EQ(snapshot(dir.store->dir().path), before);
  }
}

TEST(Save, ConflictsAndBadDraftsChangeNothing) {
  RelayDir dir;
  dir.firstSave();
  dir.saveAgain();
  json::Object stored = dir.saveAgain();
  ASSERT_EQ(revisionOf(stored), 3);
  // Works on a copy of the stored document, so each case differs from a valid draft in its
  // revision alone.
  auto withRevision = [&stored](json::Value revision) {
    json::Value draft(stored);
    setAt(draft, {"revision"}, std::move(revision));
    return draft;
  };
  const std::string reload = "配置已修改，请重新加载后编辑。";
  struct Case {
    std::string name;
    json::Value document;
    json::Value expected;
    std::string code;
    std::string message;
  };
  json::Value extraKey(stored);
  setAt(extraKey, {"log", "color"}, true);
  json::Value badLevel(stored);
  setAt(badLevel, {"log", "level"}, "debug");
  // Two comparisons are kept apart by their messages. The expected revision must equal the stored
  // 3 as an integer, so the text "3", the number 3.0 and null all conflict. After that the draft's
  // own revision must match too, and a draft of revision 2 sent with expected 3 is refused with
  // the other message.
  std::vector<Case> cases = {
      {"expected as text", json::Value(stored), "3", "conflict", reload},
      {"expected behind", withRevision(2), 2, "conflict", reload},
      {"expected ahead", withRevision(4), 4, "conflict", reload},
      {"expected as 3.0", json::Value(stored), json::Number{"3.0"}, "conflict", reload},
      {"expected missing", json::Value(stored), nullptr, "conflict", reload},
      {"draft not an object", parseJSON("[]"), 3, "invalidFields", "配置字段缺失或包含未知字段。"},
      {"draft of another revision", withRevision(2), 3, "conflict", "草稿修订不匹配。"},
      {"draft revision as text", withRevision("3"), 3, "conflict", "草稿修订不匹配。"},
      {"draft with an extra key", extraKey, 3, "invalidFields", "配置字段缺失或包含未知字段。"},
      {"draft that fails validation", badLevel, 3, "invalidLog", "日志级别无效。"},
  };
  auto before = snapshot(dir.store->dir().path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = dir.store->revisions().save(c.document, c.expected, noUpdate);
    EXPECT_EQ(codeOf(result), c.code);
    EXPECT_EQ(messageOf(result), c.message);
    EXPECT_EQ(snapshot(dir.store->dir().path), before);
  }
}

TEST(Save, DamagedStoredDocumentBlocksEverySave) {
  RelayDir dir;
  dir.firstSave();
  // Two objects one after the other: each would parse alone, but text after the first value makes
  // the file invalid. The save must not overwrite what it could not read.
  test::writeFile(dir.store->dir().document(), "{\"schemaVersion\": 2} {}");
  auto before = snapshot(dir.store->dir().path);
  auto result = dir.store->revisions().save(dir.draft, 1, noUpdate);
  EXPECT_EQ(codeOf(result), "invalidFile");
  EXPECT_EQ(snapshot(dir.store->dir().path), before);
}

TEST(Save, RevisionsNeverRepeat) {
  RelayDir dir;
  dir.firstSave();
  // The clock ran ahead of the document (saves whose document write failed, or a restore).
  atomicWrite(dir.store->dir().file("revision.json"), parseJSON(R"({"lastIssuedRevision": 10})")).value();
  // The next number is one more than the larger of clock and document: here the clock is 10 and
  // the document 1, which gives 11.
  EXPECT_EQ(revisionOf(dir.saveAgain()), 11);
  EXPECT_EQ(parseJSON(dir.revisionFile()), parseJSON(R"({"lastIssuedRevision": 11})"));

  // The clock fell behind the document: the document's own revision is the floor.
  atomicWrite(dir.store->dir().file("revision.json"), parseJSON(R"({"lastIssuedRevision": 3})")).value();
  // The clock says 3 and the document 11, so 12 is issued. With the clock file removed, the
  // document alone decides, and 12 leads to 13.
  EXPECT_EQ(revisionOf(dir.saveAgain()), 12);
  std::filesystem::remove(dir.store->dir().file("revision.json"));
  EXPECT_EQ(revisionOf(dir.saveAgain()), 13);

  // Putting the backup (revision 12) back in place must not bring 13 back.
  std::filesystem::copy_file(dir.store->dir().file("relay.backup.json"), dir.store->dir().document(),
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(revisionOf(dir.store->revisions().load().value()), 12);
  // The document is back at 12 but the clock remembers 13, so the save gets 14. Going by the
  // document alone would issue 13 a second time for different contents.
  EXPECT_EQ(revisionOf(dir.saveAgain()), 14);
}

TEST(Save, DamagedRevisionClockIsKeptAndRefused) {
  struct Case {
    std::string contents;
    std::string code;
  };
  // A file that parses as an object but lacks a whole number of zero or more gives
  // invalidRevision. A file that is not an object, or is cut off like the last one, gives
  // invalidFile.
  std::vector<Case> cases = {
      {R"({"lastIssuedRevision": -1})", "invalidRevision"},
      {R"({"lastIssuedRevision": "7"})", "invalidRevision"},
      {R"({"lastIssuedRevision": 7.5})", "invalidRevision"},
      {R"({})", "invalidRevision"},
      {R"([7])", "invalidFile"},
      {R"({"lastIssuedRevision": 7)", "invalidFile"},
  };
  RelayDir dir;
  dir.firstSave();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    test::writeFile(dir.store->dir().file("revision.json"), c.contents);
    auto before = snapshot(dir.store->dir().path);
    // The document is valid and the expected revision is right, so the clock is the only reason
    // left to refuse. A new clock is not started from the document, as it would be if the file
    // were missing.
    auto result = dir.store->revisions().save(json::Value(dir.store->revisions().load().value()), 1, noUpdate);
    EXPECT_EQ(codeOf(result), c.code);
    // error() is read only when the save failed; an unexpected success shows up as 0 against 409.
    EXPECT_EQ(result ? 0 : result.error().configError()->Status, 409);
    EXPECT_EQ(snapshot(dir.store->dir().path), before);
  }
  EXPECT_EQ(codeOf(dir.store->revisions().revisionClock(0)), "invalidFile");
}

// Files this process writes may not grow beyond `bytes` while it lives: a write past the limit
// fails with EFBIG, like a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process. Ignoring it turns the oversized write into an ordinary
    // error that the save has to handle.
    previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    // Only the soft limit is lowered. The hard limit keeps its value, so the destructor can raise
    // the soft one again without privileges.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // The limit goes back before the signal handler does, so no write can meet the low limit with
  // the default action in force.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit saved_{};
  sighandler_t previousHandler_;
};

// A second save (update of the token, and a draft much larger than the stored document) that
// fails at one of its writes.
struct FailingSave {
  RelayDir dir;
  json::Object stored;
  json::Value draft;
  json::Value update = json::Value(json::Object{{"token", std::string(48, 'n')}});
  std::map<std::string, std::string> before;

  FailingSave() {
    stored = dir.firstSave();
    draft = json::Value(stored);
    // Three rules with 64 ports each make the draft far larger than the stored document, which
    // leaves room for a limit that lets one be written and not the other.
    json::Array manyPorts(64, json::Value(7000));
    json::Array& rules = *at(&draft, {"singBox", "route", "rules"})->array();
    for (int i = 0; i < 3; ++i) rules.push_back(json::Object{{"auth_user", json::Array{"home"}}, {"port", manyPorts}});
    // Taken last, so it shows the directory after the first save; the tests compare against it and
    // file() reads from it.
    before = snapshot(dir.store->dir().path);
  }
  Result<json::Object> saveWithLimit(rlim_t bytes) {
    // The limit lives only as long as this call, so snapshots, retries and test output afterwards
    // run without it.
    FileSizeLimit limit(bytes);
    return dir.store->revisions().save(draft, 1, update);
  }
  std::string file(const std::string& name) { return before.at(name); }
};

TEST(Save, FailedWritesLeaveNoHalfSave) {
  {
    SCOPED_TRACE("revision.json cannot be written");
    FailingSave s;
    // 8 bytes are too few for {"lastIssuedRevision": 2}. The clock is written before anything
    // else, so a failure here leaves the directory exactly as it was.
    auto result = s.saveWithLimit(8);
    EXPECT_EQ(codeOf(result).substr(0, 6), "plain:");
    EXPECT_EQ(snapshot(s.dir.store->dir().path), s.before);
  }
  {
    SCOPED_TRACE("secrets.json cannot be written");
    FailingSave s;
    // 100 bytes hold the clock but not the secrets, where four references of 39 characters already
    // take 156. No backup appears either, so the secrets come before it.
    auto result = s.saveWithLimit(100);
    EXPECT_FALSE(result);
    auto after = snapshot(s.dir.store->dir().path);
    // Only the clock moved: the number 2 was issued and is never issued again.
    EXPECT_EQ(parseJSON(after.at("revision.json")), parseJSON(R"({"lastIssuedRevision": 2})"));
    after.erase("revision.json");
    auto expected = s.before;
    expected.erase("revision.json");
    EXPECT_EQ(after, expected);
  }
  {
    SCOPED_TRACE("the document cannot be written after the backup was");
    FailingSave s;
    std::size_t storedSize = s.file("relay.json").size();
    std::size_t draftSize = encodeJSON(s.draft).value().size();
    ASSERT_GT(draftSize, storedSize + 1000);
    // The midpoint lets the backup through and stops the document. With sizes of 1000 and 4000,
    // for example, the limit is 2500. The gap of more than 1000 asserted above leaves at least 500
    // bytes on each side for small differences in what is written.
    auto result = s.saveWithLimit((storedSize + draftSize) / 2);
    EXPECT_FALSE(result);
    auto after = snapshot(s.dir.store->dir().path);
    EXPECT_EQ(after.at("relay.json"), s.file("relay.json"));
    EXPECT_EQ(parseJSON(after.at("relay.backup.json")), asRead(s.stored));
    // The new token must not stay behind when no document refers to it.
    EXPECT_EQ(after.at("secrets.json"), s.file("secrets.json"));
    EXPECT_EQ(parseJSON(after.at("revision.json")), parseJSON(R"({"lastIssuedRevision": 2})"));

    // Without the limit the same save goes through, under the next unused number.
    auto retried = s.dir.store->revisions().save(s.draft, 1, s.update);
    ASSERT_TRUE(retried) << messageOf(retried);
    EXPECT_EQ(revisionOf(*retried), 3);
    EXPECT_EQ(s.dir.store->secrets().values().value().size(), 4u);
  }
}

// The inode of a file, as /proc/locks names it.
std::string inodeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_ino);
}

// Whether some process waits for a lock on the file with this inode.
bool someoneWaitsOn(const std::string& inode) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // The kernel marks a request that is blocked behind another lock with "->"; lines without it
    // are locks already held.
    if (line.find("->") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string field;
    while (fields >> field) {
      auto colon = field.rfind(':');
      // The field with two colons is major:minor:inode, so from 08:01:1234 the part after the last
      // colon, 1234, is compared.
      if (std::count(field.begin(), field.end(), ':') == 2 && field.substr(colon + 1) == inode) return true;
    }
  }
  return false;
}

// Runs a save of revision 0 in a child process with its own Store on the same directory; the child
// exits 0 when it saved, 1 on a conflict, 2 on anything else.
pid_t saveInChild(const std::string& dir, const json::Value& draft, const json::Value& update) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  auto store = NewStore(dir, "relay");
  // Starting at 2 covers a store that does not open. The message is compared as well as the code,
  // because a draft of another revision is also a conflict and must not count as 1. The child
  // leaves through _exit, so it never returns into the test and cannot remove the parent's
  // temporary directory.
  int status = 2;
  if (store) {
    auto saved = (*store)->revisions().save(draft, 0, update);
    const ConfigError* coded = saved ? nullptr : saved.error().configError();
    status = saved ? 0 : (coded && coded->Code == "conflict" && coded->Message == "配置已修改，请重新加载后编辑。") ? 1 : 2;
  }
  ::_exit(status);
}

// The exit code of a child, waiting at most 30 seconds (then it is killed and -1 returned).
int exitCodeOf(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, so the loop polls 3000 times at
    // 10 ms. A child ended by a signal also gives -1.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

TEST(SaveConcurrency, SecondProcessWaitsForTheLockThenConflicts) {
  RelayDir dir;
  json::Value update(test::relaySecretUpdate());
  // The lock is taken before the fork, so the child cannot save first however fast it starts.
  auto held = dir.store->dir().lock();
  ASSERT_TRUE(held) << messageOf(held);
  pid_t child = saveInChild(dir.store->dir().path, dir.draft, update);
  ASSERT_GT(child, 0);

  std::string inode = inodeOf(dir.store->dir().file(".lock"));
  bool waiting = false;
  // Waits up to 10 seconds until the kernel lists the child as blocked. Without this the parent
  // could finish before the child even tried, and the test would pass without any waiting.
  for (int i = 0; i < 1000 && !waiting; ++i) {
    waiting = someoneWaitsOn(inode);
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(waiting) << "the child never waited for the lock";
  EXPECT_FALSE(std::filesystem::exists(dir.store->dir().document()));

  // saveLocked is for a caller that already holds the lock, as this test does. The child goes on
  // after the release, finds revision 1 where it expected 0 and exits with 1. Its refusal uses no
  // number, so the clock stays at 1.
  auto saved = dir.store->revisions().saveLocked(dir.draft, 0, update);
  ASSERT_TRUE(saved) << messageOf(saved);
  held->release();
  EXPECT_EQ(exitCodeOf(child), 1);
  EXPECT_EQ(asRead(dir.store->revisions().load().value()), asRead(*saved));
  EXPECT_EQ(parseJSON(dir.revisionFile()), parseJSON(R"({"lastIssuedRevision": 1})"));
}

TEST(SaveConcurrency, OfTwoProcessesSavingAtOnceOneWins) {
  RelayDir dir;
  json::Value update(test::relaySecretUpdate());
  pid_t first = saveInChild(dir.store->dir().path, dir.draft, update);
  pid_t second = saveInChild(dir.store->dir().path, dir.draft, update);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  // A multiset, because either child may win: what matters is one success and one conflict. The
  // missing backup shows that no second save replaced the first.
  std::multiset<int> outcomes = {exitCodeOf(first), exitCodeOf(second)};
  EXPECT_EQ(outcomes, (std::multiset<int>{0, 1}));
  EXPECT_EQ(revisionOf(dir.store->revisions().load().value()), 1);
  EXPECT_FALSE(std::filesystem::exists(dir.store->dir().file("relay.backup.json")));
}

TEST(Store, TheCommandLineOpensTheRelayRole) {
  test::TempDir temp;
  auto store = openStore(temp / "state");
  ASSERT_TRUE(store) << messageOf(store);
  EXPECT_EQ(roleName((*store)->dir().role), "relay");
  EXPECT_EQ((*store)->dir().document(), (*store)->dir().path + "/relay.json");
}

TEST(Store, ReadOptionalGivesNothingForAnyUnreadableFile) {
  RelayDir dir;
  EXPECT_EQ(dir.store->dir().readOptional("status.json"), std::nullopt);
  // A missing file, an empty one, cut-off JSON, an array and two objects in a row all give the
  // same nullopt, so callers that must tell damage from absence need another reader.
  for (const char* bad : {"", "{", "[1]", "{} {}"}) {
    test::writeFile(dir.store->dir().file("status.json"), bad);
    EXPECT_EQ(dir.store->dir().readOptional("status.json"), std::nullopt) << bad;
  }
  test::writeFile(dir.store->dir().file("status.json"), R"({"appliedRevision": 4})");
  EXPECT_EQ(dir.store->dir().readOptional("status.json"),
            std::optional(*parseJSON(R"({"appliedRevision": 4})").object()));
}

}  // namespace
}  // namespace tavrin
