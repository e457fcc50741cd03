#include <gtest/gtest.h>

#include "core/doc_path.hpp"
#include "share/relay_share.hpp"
#include "store/relay_fixture.hpp"
#include "store/store_helpers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace tavrin {
namespace {

using test::codeOf;

using test::opensslFingerprint;

TEST(PrivateAnchorPin, PinsTheTopOfAChainTheAppsRootsDoNotVouchFor) {
  const test::TestCerts& certs = test::testCerts();
  const std::string caPin = opensslFingerprint(certs.caFile);
  const TrustRoots system{};
  const TrustRoots testCA{certs.caPem};
  struct Case {
    std::string name;
    std::string chainFile;  // leaf first
    std::string serverName;
    const TrustRoots& roots;
    std::optional<std::string> pin;
  };
  const std::vector<Case> cases = {
      // The CA standing in for a public authority: nothing to pin.
      {"signed by a trusted CA", certs.serverCert, test::kServerName, testCA, std::nullopt},
      {"signed by a trusted CA, by address", certs.serverCert, "127.0.0.1", testCA, std::nullopt},
      {"a private CA", certs.serverCert, test::kServerName, system, caPin},
      {"a trusted CA's certificate for another name", certs.serverCert, "other.test", testCA, caPin},
      {"self-signed", certs.otherCert, test::kServerName, system, opensslFingerprint(certs.otherCert)},
  };
  for (const Case& c : cases) {
    auto pin = privateAnchorPin(test::readFile(c.chainFile), c.serverName, c.roots);
    ASSERT_TRUE(pin) << c.name;
    EXPECT_EQ(*pin, c.pin) << c.name;
  }
  EXPECT_FALSE(privateAnchorPin(test::readFile(certs.notACert), test::kServerName, system));
}

struct SavedRelay {
  test::TempDir temp;
  std::unique_ptr<Store> store = test::openTestStore(temp, "relay");
  json::Object saved;
};

// A ready relay saved with the edit applied; its users are "home" and "app".
std::unique_ptr<SavedRelay> savedRelay(const std::function<void(json::Value&)>& edit,
                                       json::Object update = test::relaySecretUpdate()) {
  auto relay = std::make_unique<SavedRelay>();
  json::Value document = test::relayWithTLS(*relay->store);
  edit(document);
  auto saved = relay->store->revisions().save(document, 0, json::Value(std::move(update)));
  EXPECT_TRUE(saved) << saved.error().text();
  if (saved) relay->saved = std::move(*saved);
  return relay;
}

TEST(RelayShareLink, FromTheSavedDocumentAndItsSecrets) {
  json::Object update = test::relaySecretUpdate();
  // Stored in a spelling the engine reads; the link carries the usual one.
  update["uuid:app"] = "{6F4C9FA2-8898-4483-BAB4-45FCFF6E8E82}";
  auto relay = savedRelay([](json::Value& d) { test::setAt(d, {"publicHost", }, "203.0.113.9"); }, update);
  auto link = relayShareLink(*relay->store, "app");
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(link->host, "203.0.113.9");
  EXPECT_EQ(link->port, 443);
  EXPECT_EQ(link->userId, "6f4c9fa2-8898-4483-bab4-45fcff6e8e82");
  EXPECT_EQ(link->serverName, "relay.example.com");
  EXPECT_EQ(link->name, "app");
  // The fixture's certificate is self-signed: the app must be told which one to trust.
  EXPECT_TRUE(link->pin.has_value());

  auto home = relayShareLink(*relay->store, "home");
  ASSERT_TRUE(home);
  EXPECT_NE(home->userId, link->userId);
}

TEST(RelayShareLink, WithoutAPublicHostTheAppDialsTheTLSName) {
  auto relay = savedRelay([](json::Value& d) { test::setAt(d, {"singBox", "inbound", "listen_port"}, 8443); });
  auto link = relayShareLink(*relay->store, "app");
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(link->host, "relay.example.com");
  EXPECT_EQ(link->port, 8443);
}

TEST(RelayShareLink, Refusals) {
  auto relay = savedRelay([](json::Value&) {});
  EXPECT_EQ(codeOf(relayShareLink(*relay->store, "guest")), "unknownUser");
  EXPECT_EQ(codeOf(relayShareLink(*relay->store, "App")), "unknownUser");
  EXPECT_EQ(relayShareLink(*relay->store, "guest").error().configError()->Status, 404);

  test::TempDir blank;
  auto unsaved = test::openTestStore(blank, "relay");
  EXPECT_EQ(codeOf(relayShareLink(*unsaved, "app")), "invalidCertificate");

  test::TempDir home;
  auto connector = test::openTestStore(home, "connector");
  EXPECT_EQ(codeOf(relayShareLink(*connector, "app")), "shareUnavailable");
}

}  // namespace
}  // namespace tavrin
