// Getting back to a usable document: recovery of a damaged file, restoring the backup, and the
// connector's switch to LAN access.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>

#include "core/checks.hpp"
#include "core/digest.hpp"
#include "engine_plan/open_store.hpp"
#include "store/relay_fixture.hpp"
#include "store/store_helpers.hpp"
#include "support/paired_bundle.hpp"

namespace tavrin {
namespace {
namespace fs = std::filesystem;

using test::codeOf;
using test::messageOf;
using test::parseJSON;

// A relay directory with revisions 1 and 2 saved, so that revision 1 is the backup.
struct SavedTwice {
  // Declared before store because members are destroyed in reverse order: the store goes first,
  // while its directory still exists.
  test::TempDir temp;
  std::unique_ptr<Store> store = test::openTestStore(temp, "relay");

  // EXPECT rather than ASSERT, since a fatal assertion returns from the enclosing function and
  // cannot be used in a constructor.
  SavedTwice() {
    // The number passed to save is the revision the caller believes is current: 0 in an empty
    // directory. The result is revision 1.
    auto first = store->revisions().save(test::relayWithTLS(*store), 0, json::Value(test::relaySecretUpdate()));
    EXPECT_TRUE(first) << messageOf(first);
    // Saves the returned document again, unchanged, with no secret update. Its point is the side
    // effect: revision 2 becomes current and revision 1 moves to relay.backup.json.
    auto second = store->revisions().save(json::Value(*first), 1, json::Value());
    EXPECT_TRUE(second) << messageOf(second);
  }
  std::string file(const std::string& name) const { return store->dir().file(name); }
  std::string backup() const { return file("relay.backup.json"); }
  // Reads the counter from disk and not through the store, so the tests see what was really
  // written.
  std::int64_t lastIssued() const {
    return *intValue(parseJSON(test::readFile(file("revision.json"))).find("lastIssuedRevision"));
  }
  // The files recover set aside, by name.
  std::vector<std::string> namesMatching(const std::string& pattern) const {
    std::vector<std::string> names;
    // Only the names are looked at, so links, folders and FIFOs are listed like plain files. The
    // order is unspecified, which is why callers check the count before they use an element.
    for (const auto& entry : fs::directory_iterator(store->dir().path)) {
      std::string name = entry.path().filename().string();
      // regex_match has to cover the whole name, so a name with something before or after the
      // pattern does not count.
      if (std::regex_match(name, std::regex(pattern))) names.push_back(name);
    }
    return names;
  }
};

TEST(Recovery, ReportsWhatItWouldRestore) {
  SavedTwice dir;
  // Cut off on purpose: it names a revision but does not parse as JSON.
  const std::string damaged = "{\"revision\": 2, broken";
  test::writeFile(dir.store->dir().document(), damaged);
  auto info = dir.store->recovery().recoveryInfo();
  ASSERT_TRUE(info) << messageOf(info);
  // The hash is taken over the raw bytes, so it exists even for text that does not parse. It is
  // the value recover later expects back.
  EXPECT_EQ(info->at("fileHash"), json::Value(sha256Hex(damaged)));
  EXPECT_TRUE(sameJSON(info->at("backupRevision"), 1));

  // Nothing to recover from, or nothing to recover.
  fs::remove(dir.backup());
  // The order of the two removals matters. With the damaged document still there the missing
  // backup is reported; once both are gone the missing document is what gets reported.
  EXPECT_EQ(codeOf(dir.store->recovery().recoveryInfo()), "noBackup");
  fs::remove(dir.store->dir().document());
  EXPECT_EQ(codeOf(dir.store->recovery().recoveryInfo()), "noConfig");
  EXPECT_EQ(messageOf(dir.store->recovery().recoveryInfo()), "没有待恢复文件。");
}

TEST(Recovery, RefusesABackupThatFailsValidation) {
  SavedTwice dir;
  json::Value backup = parseJSON(test::readFile(dir.backup()));
  // The backup stays well-formed JSON and only its port leaves the range 1–65535, so the refusal
  // has to come from validation and not from parsing. The current document is still the sound
  // revision 2, so the code can only be about the backup.
  test::setAt(backup, {"frps", "bindPort"}, 0);
  test::writeFile(dir.backup(), encodeJSON(backup).value());
  EXPECT_EQ(codeOf(dir.store->recovery().recoveryInfo()), "invalidPort");
}

TEST(Recovery, KeepsTheDamagedBytesAndIssuesANewRevision) {
  SavedTwice dir;
  // The damaged file claims a revision above every one issued: the new one goes above it too.
  const std::string damaged = R"({"revision": 9, "not": "a relay document"})";
  test::writeFile(dir.store->dir().document(), damaged);
  // The run state is damaged as well, so that a single recover call has to deal with both files.
  test::writeFile(dir.file("status.json"), "{ damaged run state");
  const std::string backupBytes = test::readFile(dir.backup());
  const std::string secretsBytes = test::readFile(dir.file("secrets.json"));

  // A hash that does not match the file must stop recovery before it changes anything: the checks
  // below find the damaged bytes still in place and no copy set aside.
  auto stale = dir.store->recovery().recover(json::Value(sha256Hex("something else")));
  EXPECT_EQ(codeOf(stale), "conflict");
  EXPECT_EQ(messageOf(stale), "待恢复文件已变化，请重新检查。");
  EXPECT_EQ(test::readFile(dir.store->dir().document()), damaged);
  EXPECT_TRUE(dir.namesMatching(R"(relay\.damaged\.\d+\.json)").empty());

  auto recovered = dir.store->recovery().recover(json::Value(sha256Hex(damaged)));
  ASSERT_TRUE(recovered) << messageOf(recovered);
  // The counter stands at 2 and the damaged file claims 9, so the new revision is 9 + 1 = 10.
  EXPECT_TRUE(sameJSON(recovered->at("revision"), 10));
  // The counter has to move along with the document, otherwise a later save could issue a number
  // already used.
  EXPECT_EQ(dir.lastIssued(), 10);
  EXPECT_TRUE(sameJSON(json::Value(dir.store->revisions().load().value()), json::Value(*recovered)));

  auto copies = dir.namesMatching(R"(relay\.damaged\.\d+\.json)");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(test::readFile(dir.file(copies[0])), damaged);
  auto stateCopies = dir.namesMatching(R"(status\.damaged\.\d+\.json)");
  ASSERT_EQ(stateCopies.size(), 1u);
  EXPECT_EQ(test::readFile(dir.file(stateCopies[0])), "{ damaged run state");
  // No revision counts as applied any more, and the error tells that the state was replaced.
  EXPECT_EQ(json::Value(dir.store->runState().state().value()),
            parseJSON(R"({"appliedRevision": null, "error": "stateRecovered"})"));

  // The backup and the secrets stay as they were; the recovered document is saved, not applied.
  EXPECT_EQ(test::readFile(dir.backup()), backupBytes);
  EXPECT_EQ(test::readFile(dir.file("secrets.json")), secretsBytes);
  EXPECT_FALSE(fs::exists(dir.file("last-good.json")));

  // A second recovery of a new damage keeps both damaged copies.
  test::writeFile(dir.store->dir().document(), "garbage");
  // "garbage" claims no revision, so this time the counter alone decides: 10 + 1 = 11.
  ASSERT_TRUE(dir.store->recovery().recover(json::Value(sha256Hex("garbage"))));
  EXPECT_EQ(dir.namesMatching(R"(relay\.damaged\.\d+\.json)").size(), 2u);
  EXPECT_EQ(dir.lastIssued(), 11);
}

// Bytes no reader takes: more than the reader's cap, and no JSON.
std::string randomBytes(std::size_t size) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937_64 generator(23);
  std::string bytes(size, '\0');
  // Fills whole 8-byte words; a size that is not a multiple of 8 would keep up to seven zero bytes
  // at the end.
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = generator();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

// Whatever stands at the document's name that the reader cannot take is a damaged document, not a
// missing one: it blocks loading, and recovery keeps it aside exactly as it is, unread.
TEST(Recovery, AnythingButAReadableDocumentIsDamagedAndKeptAsItIs) {
  // 50 << 20 is 52,428,800 bytes. They are generated once, and the first case holds them by
  // reference both to write them and to compare them.
  const std::string huge = randomBytes(50u << 20);
  struct Case {
    const char* what;
    // Runs when nothing stands at the document's name, and puts the damage there.
    std::function<void(const SavedTwice&)> damage;
    // Whether what was kept aside is what was put there.
    std::function<bool(const SavedTwice&, const std::string& kept)> keptAsItIs;
  };
  const std::vector<Case> cases{
      {"50 MB of random bytes", [&](const SavedTwice& dir) { test::writeFile(dir.store->dir().document(), huge); },
       [&](const SavedTwice&, const std::string& kept) {
         // symlink_status describes the entry itself and does not follow a link, so a link to
         // equal bytes would not pass.
         return fs::is_regular_file(fs::symlink_status(kept)) && test::readFile(kept) == huge;
       }},
      {"dangling link",
       [](const SavedTwice& dir) { fs::create_symlink(dir.file("nowhere.json"), dir.store->dir().document()); },
       [](const SavedTwice& dir, const std::string& kept) {
         return fs::is_symlink(fs::symlink_status(kept)) && fs::read_symlink(kept) == dir.file("nowhere.json");
       }},
      {"looping link",
       [](const SavedTwice& dir) { fs::create_symlink(dir.store->dir().document(), dir.store->dir().document()); },
       [](const SavedTwice& dir, const std::string& kept) {
         // The link keeps its old target text. Under its new name it no longer loops but leads to
         // the recovered document, so only the text can be compared.
         return fs::is_symlink(fs::symlink_status(kept)) && fs::read_symlink(kept) == dir.store->dir().document();
       }},
      {"link to a valid document",
       [](const SavedTwice& dir) { fs::create_symlink(dir.backup(), dir.store->dir().document()); },
       [](const SavedTwice& dir, const std::string& kept) {
         // Reading through this link would give a valid document, so the case holds only if the
         // store judges the link itself.
         return fs::is_symlink(fs::symlink_status(kept)) && fs::read_symlink(kept) == dir.backup();
       }},
      {"folder",
       [](const SavedTwice& dir) {
         fs::create_directory(dir.store->dir().document());
         // The file inside shows that the folder was moved with its contents and not recreated
         // empty.
         test::writeFile(dir.store->dir().document() + "/inside", "x");
       },
       [](const SavedTwice&, const std::string& kept) {
         return fs::is_directory(fs::symlink_status(kept)) && test::readFile(kept + "/inside") == "x";
       }},
      {"FIFO", [](const SavedTwice& dir) { ASSERT_EQ(::mkfifo(dir.store->dir().document().c_str(), 0600), 0); },
       [](const SavedTwice&, const std::string& kept) { return fs::is_fifo(fs::symlink_status(kept)); }},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so the counter starts at 2 every time.
    SavedTwice dir;
    // Creating a link, folder or FIFO fails if the name is taken, so the saved document has to go
    // first.
    fs::remove(dir.store->dir().document());
    c.damage(dir);
    // A plain open of a FIFO for reading waits for a writer, so a load that did that would hang
    // here instead of failing.
    EXPECT_EQ(codeOf(dir.store->revisions().load()), "invalidFile") << c.what;

    auto info = dir.store->recovery().recoveryInfo();
    ASSERT_TRUE(info) << c.what << ": " << messageOf(info);
    EXPECT_TRUE(sameJSON(info->at("backupRevision"), 1)) << c.what;
    EXPECT_EQ(codeOf(dir.store->recovery().recover(json::Value(sha256Hex("another file")))), "conflict") << c.what;

    // For a link, a folder or a FIFO the test does not work out the hash itself; it hands back
    // what recoveryInfo reported, as a caller would.
    auto recovered = dir.store->recovery().recover(info->at("fileHash"));
    ASSERT_TRUE(recovered) << c.what << ": " << messageOf(recovered);
    // No damage here raises the number: even the linked backup holds only revision 1, below the
    // counter's 2, so the result is 2 + 1 = 3.
    EXPECT_TRUE(sameJSON(recovered->at("revision"), 3)) << c.what;
    // The new document must replace the link. Written through it, the document would land in the
    // link's target, which in one case is the backup.
    EXPECT_EQ(fs::symlink_status(dir.store->dir().document()).type(), fs::file_type::regular) << c.what;
    EXPECT_TRUE(sameJSON(json::Value(dir.store->revisions().load().value()), json::Value(*recovered))) << c.what;
    auto copies = dir.namesMatching(R"(relay\.damaged\.\d+\.json)");
    ASSERT_EQ(copies.size(), 1u) << c.what;
    EXPECT_TRUE(c.keptAsItIs(dir, dir.file(copies[0]))) << c.what;
  }
}

// A run state that cannot even be read is kept aside too, and the new one takes its place.
TEST(Recovery, ARunStateThatIsNoFileIsKeptAsideAndReplaced) {
  // The file type serves twice: it picks the damage to make and is the type expected of the copy
  // set aside.
  const std::vector<std::pair<const char*, fs::file_type>> kinds{{"folder", fs::file_type::directory},
                                                                 {"dangling link", fs::file_type::symlink}};
  for (const auto& [what, kind] : kinds) {
    SavedTwice dir;
    const std::string status = dir.file("status.json");
    if (kind == fs::file_type::directory) {
      fs::create_directory(status);
    } else {
      fs::create_symlink(dir.file("nowhere.json"), status);
    }
    EXPECT_EQ(codeOf(dir.store->runState().state()), "invalidState") << what;
    // Recovery needs a damaged document to start from; the run state is replaced along the way.
    test::writeFile(dir.store->dir().document(), "garbage");
    auto recovered = dir.store->recovery().recover(json::Value(sha256Hex("garbage")));
    ASSERT_TRUE(recovered) << what << ": " << messageOf(recovered);
    EXPECT_EQ(json::Value(dir.store->runState().state().value()),
              parseJSON(R"({"appliedRevision": null, "error": "stateRecovered"})"))
        << what;
    auto copies = dir.namesMatching(R"(status\.damaged\.\d+\.json)");
    ASSERT_EQ(copies.size(), 1u) << what;
    // Without following the link, a dangling one reports symlink; fs::status would report
    // not_found.
    EXPECT_EQ(fs::symlink_status(dir.file(copies[0])).type(), kind) << what;
  }
}

// The hash names the damage seen: a link that now points elsewhere is another damage.
TEST(Recovery, ALinkPointingElsewhereSinceTheCheckIsAConflict) {
  SavedTwice dir;
  fs::remove(dir.store->dir().document());
  // Neither a.json nor b.json exists, so nothing but the target text tells the two links apart.
  fs::create_symlink(dir.file("a.json"), dir.store->dir().document());
  auto info = dir.store->recovery().recoveryInfo();
  ASSERT_TRUE(info) << messageOf(info);
  fs::remove(dir.store->dir().document());
  fs::create_symlink(dir.file("b.json"), dir.store->dir().document());
  EXPECT_EQ(codeOf(dir.store->recovery().recover(info->at("fileHash"))), "conflict");
  // The refused recovery leaves the newer link where it is.
  EXPECT_EQ(fs::read_symlink(dir.store->dir().document()), dir.file("b.json"));
}

TEST(Restore, SavesTheBackupAsANewRevision) {
  SavedTwice dir;
  const json::Value backup = parseJSON(test::readFile(dir.backup()));
  const json::Value replaced(dir.store->revisions().load().value());

  // restore takes the revision of the current document, 2, and not that of the backup, 1.
  EXPECT_EQ(codeOf(dir.store->recovery().restore(1)), "conflict");
  auto restored = dir.store->recovery().restore(2);
  ASSERT_TRUE(restored) << messageOf(restored);
  EXPECT_TRUE(sameJSON(restored->at("revision"), 3));
  // The restored document is the backup but for its revision; what it replaced is the new backup.
  json::Value expected = backup;
  test::setAt(expected, {"revision"}, 3);
  EXPECT_TRUE(sameJSON(json::Value(*restored), expected));
  EXPECT_TRUE(sameJSON(parseJSON(test::readFile(dir.backup())), replaced));

  fs::remove(dir.backup());
  // 3 is the current revision by now, so the refusal is about the missing backup and not about a
  // conflict.
  EXPECT_EQ(codeOf(dir.store->recovery().restore(3)), "noBackup");
  EXPECT_EQ(messageOf(dir.store->recovery().restore(3)), "没有可恢复的配置。");
}

TEST(EnableLAN, OnlyTheConnectorSwitchesAndOnlyASavedDocument) {
  SavedTwice relay;
  EXPECT_EQ(codeOf(relay.store->recovery().enableLAN()), "homeOnly");

  test::TempDir temp;
  auto blank = NewStore(temp / "fresh", "connector").value();
  auto untouched = blank->recovery().enableLAN();
  ASSERT_TRUE(untouched) << messageOf(untouched);
  // With nothing saved the call succeeds but must not create a document as a side effect.
  EXPECT_FALSE(fs::exists(blank->dir().document()));

  auto bundle = test::pairInto(temp.path());
  auto connector = NewStore(bundle.connectorDir, "connector").value();
  json::Value document(connector->revisions().load().value());
  // Back to loopback first, so that the switch has something to change. The paired document is
  // revision 1, this save makes 2 and the switch makes 3.
  test::setAt(document, {"management", "listen"}, "127.0.0.1");
  ASSERT_TRUE(connector->revisions().save(document, 1, json::Value()));
  auto switched = connector->recovery().enableLAN();
  ASSERT_TRUE(switched) << messageOf(switched);
  EXPECT_TRUE(sameJSON(switched->at("revision"), 3));
  const json::Value saved(connector->revisions().load().value());
  EXPECT_EQ(*saved.find("management")->find("listen"), json::Value("0.0.0.0"));
}

}  // namespace
}  // namespace tavrin
