#include <gtest/gtest.h>

#include <regex>

#include "core/doc_path.hpp"
#include "core/durable.hpp"
#include "store/secrets.hpp"
#include "store/store_helpers.hpp"

namespace tavrin {
namespace {

using test::codeOf;
using test::messageOf;
using test::setAt;

const json::Object storedSecrets = {
    {"secret:0123456789abcdef0123456789abcdef", "{6F1C1D1E-0C1A-4C59-9A51-3A5B4C1D2E3F}"},
    {"secret:uuid-dashless", "6f1c1d1e0c1a4c599a513a5b4c1d2e3f"},
    {"secret:uuid-short", "6f1c1d1e-0c1a-4c59-9a51-3a5b4c1d2e3"},
    {"secret:number", 42},
    {"secret:token-31", std::string(31, 't')},
    {"secret:token-32", std::string(32, 't')},
    {"secret:token-4096", std::string(4096, 't')},
    {"secret:token-4097", std::string(4097, 't')},
    // 32 code points, 96 bytes: the limit counts characters, not bytes.
    {"secret:token-wide", [] {
       std::string s;
       for (int i = 0; i < 32; ++i) s += "密";
       return s;
     }()},
    {"plain-key", "6f1c1d1e0c1a4c599a513a5b4c1d2e3f"},
};

TEST(SecretUUID, ResolvesAndChecksTheReferencedValue) {
  struct Case {
    json::Value reference;
    std::string code;  // "" when it resolves
  };
  for (const Case& c : std::vector<Case>{
           {"secret:0123456789abcdef0123456789abcdef", ""},
           {"secret:uuid-dashless", ""},
           {"secret:uuid-short", "invalidSecret"},
           {"secret:number", "invalidSecret"},
           {"secret:token-32", "invalidSecret"},
           {"", "missingSecret"},
           {"secret:", "missingSecret"},
           {"secret:unknown", "missingSecret"},
           // A key of the file that is not a reference never resolves.
           {"plain-key", "missingSecret"},
           {json::Value(7), "missingSecret"},
           {json::Value(), "missingSecret"},
       }) {
    auto resolved = secretUUID(storedSecrets, &c.reference);
    std::string shown = encodeCompact(c.reference, false).value();
    EXPECT_EQ(codeOf(resolved), c.code) << shown;
    if (!resolved) {
      EXPECT_EQ(messageOf(resolved), c.code == "missingSecret" ? "请设置必需的连接凭据。" : "UUID 格式无效。") << shown;
      EXPECT_EQ(resolved.error().configError()->Status, 400) << shown;
    }
  }
  // The value comes back as it was typed, braces and capitals included.
  json::Value braced("secret:0123456789abcdef0123456789abcdef");
  EXPECT_EQ(secretUUID(storedSecrets, &braced).value(), "{6F1C1D1E-0C1A-4C59-9A51-3A5B4C1D2E3F}");
  EXPECT_EQ(secretUUID(storedSecrets, nullptr).error().configError()->Code, "missingSecret");
}

TEST(SecretToken, NeedsThirtyTwoToFourThousandNinetySixCharacters) {
  struct Case {
    const char* reference;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{
           {"secret:token-31", "invalidSecret"},
           {"secret:token-32", ""},
           {"secret:token-4096", ""},
           {"secret:token-4097", "invalidSecret"},
           {"secret:token-wide", ""},
           {"secret:number", "invalidSecret"},
           {"secret:missing", "missingSecret"},
       }) {
    json::Value reference(c.reference);
    auto resolved = secretToken(storedSecrets, &reference);
    EXPECT_EQ(codeOf(resolved), c.code) << c.reference;
    if (c.code == "invalidSecret") {
      EXPECT_EQ(messageOf(resolved), "frp auth.token 须为 32–4096 字符。") << c.reference;
    }
    if (c.code.empty()) {
      EXPECT_EQ(json::Value(*resolved), storedSecrets.at(c.reference)) << c.reference;
    }
  }
}

TEST(SecretReference, IsThePrefixAndThirtyTwoFreshHexDigits) {
  std::string first = newSecretReference();
  EXPECT_TRUE(std::regex_match(first, std::regex("secret:[0-9a-f]{32}"))) << first;
  EXPECT_NE(newSecretReference(), first);
}

TEST(SecretTargets, NameTheObjectsHoldingEachRolesSecretFields) {
  test::TempDir temp;
  auto relay = test::openTestStore(temp, "relay");
  json::Value document = relay->revisions().blank();
  auto& users = *at(&document, {"singBox", "inbound", "users"})->array();
  users.push_back(json::Object{{"name", 5}, {"uuid", ""}});
  users.push_back("not a user");

  auto targets = secretTargets(Role::relay, document);
  std::vector<std::string> keys;
  for (const auto& entry : targets) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "uuid:", "uuid:app", "uuid:home"}));
  // The targets are the document's own objects: setting a field through them changes the document.
  (*targets.at("token"))["token"] = "secret:t";
  (*targets.at("uuid:app"))["uuid"] = "secret:a";
  (*targets.at("uuid:"))["uuid"] = "secret:n";
  EXPECT_EQ(*at(&document, {"frps", "auth", "token"}), json::Value("secret:t"));
  EXPECT_EQ(*users[1].find("uuid"), json::Value("secret:a"));
  EXPECT_EQ(*users[2].find("uuid"), json::Value("secret:n"));
  EXPECT_EQ(*users[0].find("uuid"), json::Value(""));

  json::Value home = test::openTestStore(temp, "connector")->revisions().blank();
  auto homeTargets = secretTargets(Role::connector, home);
  ASSERT_EQ(homeTargets.size(), 2u);
  (*homeTargets.at("uuid"))["uuid"] = "secret:u";
  (*homeTargets.at("token"))["token"] = "secret:t";
  EXPECT_EQ(*at(&home, {"singBox", "outbound", "uuid"}), json::Value("secret:u"));
  EXPECT_EQ(*at(&home, {"frpc", "auth", "token"}), json::Value("secret:t"));
}

TEST(SecretRefs, CollectsReferencesAtEveryDepthUnderAnyKey) {
  json::Value value = test::parseJSON(R"({
    "a": "secret:one",
    "b": {"c": ["secret:two", {"d": "secret:three"}, "not secret:four", 5]},
    "secret:five": "plain",
    "e": "secret:one"
  })");
  std::set<std::string> refs = {"secret:earlier"};
  secretRefs(value, refs);
  EXPECT_EQ(refs, (std::set<std::string>{"secret:earlier", "secret:one", "secret:three", "secret:two"}));
}

TEST(PlainSecret, OnlyEmptyTextOrAReferenceMayStandInASecretField) {
  struct Case {
    const char* json;
    bool plain;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"token": ""})", false},
           {R"({"token": "secret:"})", false},
           {R"({"token": "secret:abc"})", false},
           {R"({"token": "secret"})", true},
           {R"({"token": "abc"})", true},
           {R"({"token": "Secret:abc"})", true},
           {R"({"token": "0123456789abcdef0123456789abcdef"})", true},
           {R"({"uuid": null})", true},
           {R"({"uuid": 1})", true},
           {R"({"uuid": ["secret:x"]})", true},
           {R"({"deep": [{"inner": {"uuid": "6f1c1d1e"}}]})", true},
           {R"({"tokens": "abc", "id": "abc", "name": "uuid"})", false},
           {R"(["token", {"other": "abc"}])", false},
       }) {
    EXPECT_EQ(plainSecret(test::parseJSON(c.json)), c.plain) << c.json;
  }
}

TEST(StoreSecrets, MissingFileIsEmptyAndADamagedOneIsRefusedAndKept) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "relay");
  auto none = store->secrets().values();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(test::snapshot(store->dir().path).contains("secrets.json"));

  ASSERT_TRUE(atomicWrite(store->dir().file("secrets.json"), json::Value(json::Object{{"secret:a", "value"}})));
  EXPECT_EQ(store->secrets().values().value(), (json::Object{{"secret:a", "value"}}));

  for (const char* damaged : {"{\"secret:a\": ", "[\"secret:a\"]", "{} {}", ""}) {
    test::writeFile(store->dir().file("secrets.json"), damaged);
    auto refused = store->secrets().values();
    EXPECT_EQ(codeOf(refused), "invalidFile") << damaged;
    EXPECT_EQ(messageOf(refused), "配置文件损坏或不可读，原文件已保留。") << damaged;
    if (!refused) {
      EXPECT_EQ(refused.error().configError()->Status, 409) << damaged;
    }
    EXPECT_EQ(test::readFile(store->dir().file("secrets.json")), damaged);
  }
}

// The kept documents of a relay state directory, each referring to its own secret.
struct SweepFixture {
  test::TempDir temp;
  std::unique_ptr<Store> store = test::openTestStore(temp, "relay");

  void writeDocument(const std::string& name, const std::string& reference) {
    json::Value document = store->revisions().blank();
    setAt(document, {"frps", "auth", "token"}, reference);
    ASSERT_TRUE(atomicWrite(store->dir().file(name), document));
  }
};

TEST(CollectSecrets, KeepsOnlyValuesAKeptDocumentRefersTo) {
  SweepFixture f;
  f.writeDocument("relay.json", "secret:current");
  f.writeDocument("relay.backup.json", "secret:backup");
  f.writeDocument("last-good.json", "secret:applied");
  f.writeDocument("previous-good.json", "secret:previous");
  // A document kept under another name (an older revision, a damaged copy) keeps nothing alive.
  f.writeDocument("relay.json.damaged-1", "secret:older");
  json::Object all = {{"secret:current", "c"}, {"secret:backup", "b"}, {"secret:applied", "a"},
                      {"secret:previous", "p"}, {"secret:older", "o"},  {"secret:unused", "u"}};
  ASSERT_TRUE(atomicWrite(f.store->dir().file("secrets.json"), json::Value(all)));

  f.store->secrets().collect();
  EXPECT_EQ(f.store->secrets().values().value(),
            (json::Object{
                {"secret:current", "c"}, {"secret:backup", "b"}, {"secret:applied", "a"}, {"secret:previous", "p"}}));
  EXPECT_EQ(test::fileMode(f.store->dir().file("secrets.json")), 0600u);
}

TEST(CollectSecrets, SkipsMissingDocuments) {
  SweepFixture f;
  f.writeDocument("last-good.json", "secret:applied");
  ASSERT_TRUE(atomicWrite(f.store->dir().file("secrets.json"),
                          json::Value(json::Object{{"secret:applied", "a"}, {"secret:unused", "u"}})));
  f.store->secrets().collect();
  EXPECT_EQ(f.store->secrets().values().value(), (json::Object{{"secret:applied", "a"}}));
}

TEST(CollectSecrets, WritesNothingWhenAnyFileIsDamaged) {
  for (const char* damagedName : {"relay.json", "relay.backup.json", "last-good.json", "previous-good.json",
                                  "secrets.json"}) {
    SweepFixture f;
    f.writeDocument("relay.json", "secret:current");
    ASSERT_TRUE(atomicWrite(f.store->dir().file("secrets.json"),
                            json::Value(json::Object{{"secret:current", "c"}, {"secret:unused", "u"}})));
    test::writeFile(f.store->dir().file(damagedName), "[1]");
    auto before = test::snapshot(f.store->dir().path);
    f.store->secrets().collect();
    EXPECT_EQ(test::snapshot(f.store->dir().path), before) << damagedName;
  }
}

}  // namespace
}  // namespace tavrin
