#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/tokens.hpp"
#include "store/pem.hpp"
#include "store/store_helpers.hpp"
#include "store/tls_fixture.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::codeOf;
using test::messageOf;

const char* const chooseImported = "请选择已经导入的 TLS 文件。";
const char* const outsideFolder = "TLS 文件不存在或超出受控目录。";

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hexEncode(digest, sizeof digest);
}

TEST(TLSPath, ResolvesOnlyRegularFilesDirectlyInsideTheFolder) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "relay");
  std::string imported = test::importPEM(*store, "certificate", test::tlsFixture().certificate);
  std::string name = imported.substr(4);
  std::string tls = store->dir().file("tls");
  test::writeFile(store->dir().document(), "{}");
  test::writeFile(temp / "outside.crt", test::tlsFixture().certificate);
  fs::create_directory(tls + "/sub");
  test::writeFile(tls + "/sub/x.crt", test::tlsFixture().certificate);
  fs::create_directory(temp / "elsewhere");
  test::writeFile(temp / "elsewhere/x.crt", test::tlsFixture().certificate);
  fs::create_symlink(tls + "/" + name, tls + "/link.crt");
  fs::create_symlink(temp / "outside.crt", tls + "/outside.crt");
  fs::create_symlink(temp / "elsewhere", tls + "/dirlink");
  ASSERT_EQ(::mkfifo((tls + "/pipe.crt").c_str(), 0600), 0);

  struct Case {
    json::Value value;
    const char* message;  // nullptr when it resolves
  };
  for (const Case& c : std::vector<Case>{
           {imported, nullptr},
           {"tls/./" + name, nullptr},
           {"tls//" + name + "/", nullptr},
           {"tls/../relay.json", chooseImported},
           {"tls/sub/x.crt", chooseImported},
           {"tls/dirlink/x.crt", chooseImported},
           {"/tls/" + name, chooseImported},
           {tls + "/" + name, chooseImported},
           {"./tls/" + name, chooseImported},
           {"tls/", chooseImported},
           {"tls", chooseImported},
           {"", chooseImported},
           {42, chooseImported},
           {"tls/missing.crt", outsideFolder},
           {"tls/link.crt", outsideFolder},
           {"tls/outside.crt", outsideFolder},
           {"tls/dirlink", outsideFolder},
           {"tls/sub", outsideFolder},
           {"tls/pipe.crt", outsideFolder},
           {"tls/..", outsideFolder},
           {"tls/" + name + std::string(1, '\0') + "x", outsideFolder},
       }) {
    auto resolved = store->tls().path(&c.value);
    std::string shown = encodeCompact(c.value, false).value();
    if (c.message == nullptr) {
      ASSERT_TRUE(resolved) << shown << ": " << resolved.error().text();
      EXPECT_EQ(*resolved, tls + "/" + name) << shown;
    } else {
      EXPECT_EQ(codeOf(resolved), "invalidCertificate") << shown;
      EXPECT_EQ(messageOf(resolved), c.message) << shown;
    }
  }
}

TEST(TLSPath, RefusesAFolderThatIsALink) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "relay");
  fs::create_directory(temp / "elsewhere");
  test::writeFile(temp / "elsewhere/x.crt", test::tlsFixture().certificate);
  fs::create_symlink(temp / "elsewhere", store->dir().file("tls"));
  json::Value path("tls/x.crt");
  EXPECT_EQ(messageOf(store->tls().path(&path)), outsideFolder);
}

TEST(ImportTLS, RefusesAFolderThatIsALink) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "relay");
  fs::create_directory(temp / "elsewhere");
  fs::create_symlink(temp / "elsewhere", store->dir().file("tls"));
  json::Value kind("certificate");
  json::Value content(test::tlsFixture().certificate);
  auto refused = store->tls().import(&kind, &content);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().configError(), nullptr);
  EXPECT_TRUE(fs::is_empty(temp / "elsewhere"));
}

TEST(ImportTLS, StoresContentUnderItsHashOnce) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "relay");
  const std::string& pem = test::tlsFixture().certificate;
  std::string path = test::importPEM(*store, "certificate", pem);
  EXPECT_EQ(path, "tls/" + sha256Hex(pem) + ".crt");
  EXPECT_EQ(test::readFile(store->dir().file(path)), pem);
  EXPECT_EQ(test::fileMode(store->dir().file(path)), 0600u);
  EXPECT_EQ(test::fileMode(store->dir().file("tls")), 0700u);
  EXPECT_EQ(test::importPEM(*store, "certificate", pem), path);
  std::string key = test::importPEM(*store, "privateKey", test::tlsFixture().pkcs8Key);
  EXPECT_EQ(key, "tls/" + sha256Hex(test::tlsFixture().pkcs8Key) + ".key");
  EXPECT_EQ(store->tls().files(), (std::vector<std::string>{std::min(path, key), std::max(path, key)}));
}

TEST(ImportTLS, RefusesBadInputAndWritesNothing) {
  const auto& f = test::tlsFixture();
  const std::string shapeMessage = "请选择 PEM 证书或未加密私钥，最多 128 KiB。";
  const std::string formatMessage = "TLS 文件格式无效，私钥须为未加密 PEM。";
  struct Case {
    std::string name;
    json::Value kind;
    json::Value content;
    std::string message;
  };
  std::vector<Case> cases = {
      {"unknown kind", "cert", f.certificate, shapeMessage},
      {"kind not text", 1, f.certificate, shapeMessage},
      {"empty content", "certificate", "", shapeMessage},
      {"content not text", "certificate", json::Array{}, shapeMessage},
      {"too long", "certificate", f.certificate + std::string(131073 - f.certificate.size(), '\n'), shapeMessage},
      {"at the limit but no certificate", "certificate", std::string(131072, 'x'), formatMessage},
      {"certificate then key", "certificate", f.certificate + f.pkcs8Key, formatMessage},
      {"certificate then text", "certificate", f.certificate + "trailing words\n", formatMessage},
      {"key as certificate", "certificate", f.pkcs8Key, formatMessage},
      {"encrypted PKCS #8", "privateKey", f.encryptedPKCS8, formatMessage},
      {"legacy encrypted", "privateKey", f.legacyEncrypted, formatMessage},
      {"certificate as key", "privateKey", f.certificate, formatMessage},
      {"garbage key block", "privateKey", "-----BEGIN PRIVATE KEY-----\nAAECAwQ=\n-----END PRIVATE KEY-----\n",
       formatMessage},
      // PEM is text: a NUL or other non-text byte anywhere means the content is something else.
      {"NUL after the certificate", "certificate", f.certificate + std::string(1, '\0'), formatMessage},
      {"NUL in the notes before it", "certificate", "notes\0\n" + f.certificate, formatMessage},
      {"control byte before it", "certificate", "\x1b[0m" + f.certificate, formatMessage},
      {"bytes above ASCII before it", "certificate", "\xc3\xa9t\xc3\xa9\n" + f.certificate, formatMessage},
      {"NUL after the key", "privateKey", f.pkcs8Key + std::string(1, '\0'), formatMessage},
      {"DSA key", "privateKey", f.dsaKey, formatMessage},
  };
  for (const auto& c : cases) {
    test::TempDir temp;
    auto store = test::openTestStore(temp, "relay");
    // A store in use has its lock file, which the import takes.
    ASSERT_TRUE(store->dir().lock());
    auto before = test::snapshot(store->dir().path);
    auto imported = store->tls().import(&c.kind, &c.content);
    EXPECT_EQ(codeOf(imported), "invalidTLS") << c.name;
    EXPECT_EQ(messageOf(imported), c.message) << c.name;
    EXPECT_EQ(test::snapshot(store->dir().path), before) << c.name;
  }
}

TEST(PEMChecks, AcceptedForms) {
  const auto& f = test::tlsFixture();
  EXPECT_TRUE(validCertificates(f.certificate));
  EXPECT_TRUE(validCertificates("issuer notes\n" + f.certificate + "\n" + f.otherCertificate + "  \n"));
  EXPECT_FALSE(validCertificates(""));
  EXPECT_FALSE(validCertificates("no blocks at all"));
  std::string crlf;
  for (char c : f.certificate) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(validCertificates(crlf));
  for (const std::string* key : {&f.pkcs8Key, &f.ecKey, &f.rsaKey, &f.ed25519Key}) {
    EXPECT_TRUE(validPrivateKey(*key)) << key->substr(0, 40);
  }
  // Only the first key block counts; what follows it is not examined.
  EXPECT_TRUE(validPrivateKey(f.certificate + f.ecKey + "anything"));
  EXPECT_FALSE(validPrivateKey(f.encryptedPKCS8 + f.ecKey));
}

TEST(ImportTLS, QuotaCountsEveryEntry) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "relay");
  const std::string& pem = test::tlsFixture().certificate;
  std::string path = test::importPEM(*store, "certificate", pem);
  fs::create_directory(store->dir().file("tls/a-folder"));
  for (int i = 0; i < 125; ++i) test::writeFile(store->dir().file("tls/old-" + std::to_string(i)), "x");
  json::Value kind("certificate");
  json::Value content(test::tlsFixture().otherCertificate);
  EXPECT_TRUE(store->tls().import(&kind, &content)) << "127 entries leave room for one more";
  json::Value same(pem);
  auto refused = store->tls().import(&kind, &same);
  EXPECT_EQ(codeOf(refused), "tlsQuota");
  EXPECT_EQ(messageOf(refused), "TLS 文件数量已达上限，请在本机整理旧资产。");
  EXPECT_EQ(refused.error().configError()->Status, 409);
}

// Imports that run at once with room for one more file: exactly one gets it. Each round releases
// the importers together; without the lock they all count 127 and all write.
TEST(ImportTLS, ConcurrentImportsAtTheQuotaPassItOnlyOnce) {
  constexpr int importers = 8;
  for (int round = 0; round < 10; ++round) {
    test::TempDir temp;
    auto store = test::openTestStore(temp, "relay");
    fs::create_directory(store->dir().file("tls"));
    for (int i = 0; i < 127; ++i) test::writeFile(store->dir().file("tls/old-" + std::to_string(i)), "x");
    std::atomic<int> waiting{importers};
    std::atomic<int> imported{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < importers; ++i) {
      threads.emplace_back([&, i] {
        json::Value kind("certificate");
        json::Value content("importer " + std::to_string(i) + "\n" + test::tlsFixture().certificate);
        --waiting;
        while (waiting > 0) std::this_thread::yield();
        auto result = store->tls().import(&kind, &content);
        if (result) ++imported;
        if (codeOf(result) == "tlsQuota") ++refused;
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(imported, 1) << "round " << round;
    EXPECT_EQ(refused, importers - 1) << "round " << round;
    EXPECT_EQ(std::distance(fs::directory_iterator(store->dir().file("tls")), fs::directory_iterator()), 128)
        << "round " << round;
  }
}

TEST(TLSFiles, ListsRegularFilesInByteOrder) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "relay");
  EXPECT_TRUE(store->tls().files().empty());
  fs::create_directory(store->dir().file("tls"));
  test::writeFile(store->dir().file("tls/b.key"), "x");
  test::writeFile(store->dir().file("tls/B.crt"), "x");
  test::writeFile(store->dir().file("tls/a.crt"), "x");
  fs::create_directory(store->dir().file("tls/sub"));
  fs::create_symlink(store->dir().file("tls/a.crt"), store->dir().file("tls/link.crt"));
  EXPECT_EQ(store->tls().files(), (std::vector<std::string>{"tls/B.crt", "tls/a.crt", "tls/b.key"}));
}

}  // namespace
}  // namespace tavrin
