/*
 * Builds relay documents for tests out of the store's own blank one: relayWithTLS fills in
 * imported TLS files, and readyRelay puts a secret behind each user and the token.
 */
#include "store/relay_fixture.hpp"

#include "cli/pair/pair.hpp"
#include "core/doc_path.hpp"
#include "core/tokens.hpp"
#include "store/secrets.hpp"
#include "store/store_helpers.hpp"
#include "store/tls_fixture.hpp"

namespace tavrin::test {

json::Value relayWithTLS(const Store& store) {
  json::Value document(store.revisions().blank());
  // Validation refuses paths that were not imported, so the paths importPEM returns are used, the
  // same pair for the proxy and for frps.
  std::string certificate = importPEM(store, "certificate", tlsFixture().certificate);
  std::string key = importPEM(store, "privateKey", tlsFixture().pkcs8Key);
  setAt(document, {"singBox", "inbound", "tls", "certificate_path"}, certificate);
  setAt(document, {"singBox", "inbound", "tls", "key_path"}, key);
  setAt(document, {"frps", "transport", "tls", "certFile"}, certificate);
  setAt(document, {"frps", "transport", "tls", "keyFile"}, key);
  return document;
}

json::Object relaySecretUpdate() {
  return json::Object{{"uuid:home", cli::newUUID()}, {"uuid:app", cli::newUUID()}, {"token", tokenURLSafe(48)}};
}

ReadyRelay readyRelay(const Store& store) {
  ReadyRelay ready{relayWithTLS(store), {}};
  // Moves the value into the secrets and leaves only its new reference in the document, so both
  // halves must be passed on together.
  auto refer = [&ready](json::Value& field, std::string value) {
    std::string reference = newSecretReference();
    ready.secrets[reference] = std::move(value);
    field = reference;
  };
  for (json::Value& user : *at(&ready.document, {"singBox", "inbound", "users"})->array()) {
    refer(*user.find("uuid"), cli::newUUID());
  }
  refer(*at(&ready.document, {"frps", "auth", "token"}), tokenURLSafe(48));
  return ready;
}

}  // namespace tavrin::test
