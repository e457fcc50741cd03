/*
 * Compares the engine configurations rendered from relay and connector documents with JSON written
 * out by hand. Each test opens a store in a temporary directory and fills in a document whose
 * secrets are held apart under reference names. The store reads the two into a typed document,
 * which goes on to renderRelay or renderHome. One test ends at the store's refusal, and another
 * changes the typed document after reading to reach the renderer's own check. Whole documents are
 * compared as compact text from one encoder, so the layout of the expected JSON does not matter.
 */
#include "render/engine_documents.hpp"

#include <gtest/gtest.h>

#include "core/doc_path.hpp"
#include "store/relay_fixture.hpp"
#include "store/store.hpp"
#include "store/store_helpers.hpp"
#include "store/tls_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

using test::parseJSON;
using test::setAt;

// The store's reading of a document, the values its plan renders from.
template <class Document>
Document readAs(const Store& store, const json::Value& document, const json::Object& secrets) {
  // The result holds one of several document types, so `Document` must match the store's role or
  // std::get throws. A failed read is recorded and gives an empty document, which lets the caller
  // go on without touching a missing value.
  auto read = store.revisions().read(document, secrets);
  EXPECT_TRUE(read) << read.error().text();
  return read ? std::get<Document>(*read) : Document{};
}

std::string compact(const json::Value& value) { return encodeCompact(value, false).value(); }

// Looks up twice: the path leads to a reference in the document, and that reference is the key of
// the value in `secrets`. Both must exist, as neither lookup is checked.
std::string secretAt(const json::Value& document, const json::Object& secrets,
                     std::initializer_list<std::string_view> path) {
  return *secrets.at(*textAt(&document, path)).string();
}

TEST(RenderRelay, WritesTheProxyAndForwardingDocuments) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "relay");
  auto ready = test::readyRelay(*store);
  json::Value& document = ready.document;
  // Covers three spellings. The range 18000 to 18999 stays a range, the range from 20000 to 20000
  // comes out as the single port 20000, and 7001 stays single.
  setAt(document, {"frps", "allowPorts"},
        parseJSON(R"([{"start":18000,"end":18999},{"start":20000,"end":20000},{"single":7001}])"));

  RelayDocument relay = readAs<RelayDocument>(*store, document, ready.secrets);
  EngineDocuments rendered = renderRelay(relay);
  const std::string tls = store->dir().file("tls/");
  // The document's path starts with "tls/". Dropping those four characters and putting the store's
  // folder in front gives the full path the engines are expected to receive.
  const std::string cert = tls + textAt(&document, {"singBox", "inbound", "tls", "certificate_path"})->substr(4);
  const std::string key = tls + textAt(&document, {"singBox", "inbound", "tls", "key_path"})->substr(4);
  const auto& users = *at(&document, {"singBox", "inbound", "users"})->array();
  const std::string home = *ready.secrets.at(*users[0].find("uuid")->string()).string();
  const std::string app = *ready.secrets.at(*users[1].find("uuid")->string()).string();
  const std::string token = secretAt(document, ready.secrets, {"frps", "auth", "token"});

  // One port is written as `port`, a range as `port_range` with a colon. Both users are held to
  // loopback addresses, and the closing reject rule catches what the two rules before it do not
  // let through.
  json::Value proxy = parseJSON(R"({
    "log": {"level": "warn", "timestamp": true},
    "inbounds": [{"type": "vless", "tag": "proxy", "listen": "0.0.0.0", "listen_port": 443,
      "users": [{"name": "home", "uuid": ")" + home + R"("}, {"name": "app", "uuid": ")" + app + R"("}],
      "tls": {"enabled": true, "server_name": "relay.example.com",
              "certificate_path": ")" + cert + R"(", "key_path": ")" + key + R"("}}],
    "outbounds": [{"type": "direct", "tag": "direct"}],
    "route": {"rules": [
      {"auth_user": ["home"], "ip_cidr": ["127.0.0.1/32"], "action": "route", "outbound": "direct", "port": [7000]},
      {"auth_user": ["app"], "ip_cidr": ["127.0.0.1/32"], "action": "route", "outbound": "direct",
       "port_range": ["18000:18999"]},
      {"action": "reject"}]}})");
  // The forwarding server listens on loopback port 7000, the port the home user's rule opens, so
  // it is reached through the proxy. It serves the same certificate and key.
  json::Value forward = parseJSON(R"({
    "bindAddr": "127.0.0.1", "bindPort": 7000, "proxyBindAddr": "127.0.0.1",
    "auth": {"method": "token", "token": ")" + token + R"(", "additionalScopes": ["HeartBeats", "NewWorkConns"]},
    "transport": {"tls": {"force": true, "certFile": ")" + cert + R"(", "keyFile": ")" + key + R"("}},
    "allowPorts": [{"start": 18000, "end": 18999}, {"single": 20000}, {"single": 7001}],
    "log": {"to": "console", "level": "warn"}})");
  EXPECT_EQ(compact(json::Value(rendered.proxy)), compact(proxy));
  EXPECT_EQ(compact(json::Value(rendered.forward)), compact(forward));

  // Without configured rules everything is refused.
  relay.rules.clear();
  rendered = renderRelay(relay);
  EXPECT_EQ(compact(rendered.proxy.at("route")), R"({"rules":[{"action":"reject"}]})");
}

// A user's bounds reach the proxy engine as the engine reads them (the expiry in Unix seconds);
// the reset day stays behind, and a user without bounds is written as before.
TEST(RenderRelay, WritesEachUsersBounds) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "relay");
  auto ready = test::readyRelay(*store);
  json::Array& users = *at(&ready.document, {"singBox", "inbound", "users"})->array();
  json::Object& home = *users[0].object();
  home["enabled"] = false;
  // 08:00 at eight hours ahead of UTC is midnight UTC on 1 February 2027, which makes 1801440000
  // seconds.
  home["expires"] = parseJSON(R"("2027-02-01T08:00:00+08:00")");
  home["quota"] = parseJSON("10737418240");
  home["quotaResetDay"] = parseJSON("15");
  home["rate"] = parseJSON("1048576");
  json::Object& app = *users[1].object();
  // True is what a user without the key has, so it is not written; only the false of the home user
  // appears.
  app["enabled"] = true;
  // A time before 1970 would be negative in Unix seconds. It is written as 0 and not left out,
  // since a missing expiry would mean no bound.
  app["expires"] = parseJSON(R"("1960-01-01T00:00:00Z")");

  const RelayDocument relay = readAs<RelayDocument>(*store, ready.document, ready.secrets);
  EXPECT_EQ(relay.inbound.users[0].quotaResetDay, 15);
  // A user without a reset day reads as day 1.
  EXPECT_EQ(relay.inbound.users[1].quotaResetDay, 1);
  const EngineDocuments rendered = renderRelay(relay);
  const json::Value proxy(rendered.proxy);
  const json::Value* written = at(&proxy, {"inbounds"});
  // Stops here on a missing list, because the next line dereferences it.
  ASSERT_NE(written, nullptr);
  written = at(&written->array()->front(), {"users"});
  ASSERT_NE(written, nullptr);
  const std::string homeId = secretAt(users[0], ready.secrets, {"uuid"});
  const std::string appId = secretAt(users[1], ready.secrets, {"uuid"});
  EXPECT_EQ(compact(*written), compact(parseJSON(R"([{"name": "home", "uuid": ")" + homeId + R"(", "enabled": false,
      "expires": 1801440000, "quota": 10737418240, "rate": 1048576},
    {"name": "app", "uuid": ")" + appId + R"(", "expires": 0}])")));
}

// The path begins with "tls/" as a valid one does, then climbs out through "..". A check of the
// prefix alone would accept it; the store refuses it while reading, before anything is rendered.
TEST(RenderRelay, RefusesATLSPathOutsideTheStore) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "relay");
  auto ready = test::readyRelay(*store);
  setAt(ready.document, {"frps", "transport", "tls", "keyFile"}, "tls/../relay.json");
  EXPECT_EQ(test::codeOf(store->revisions().read(ready.document, ready.secrets)), "invalidCertificate");
}

// The document carries only the reference names; the values stand beside it in `secrets` under the
// same names, and the two must be read together.
struct Connector {
  json::Value document;
  json::Object secrets{{"secret:uuid", "1b2c3d4e-0000-4000-8000-00000000abcd"}, {"secret:token", "a-token-long-enough-for-the-forwarding-auth"}};
  std::string caFile;
};

// Starts from the store's blank document and sets only what the tests need. The certificate is
// imported first, because the document has to name it by the path the import returns.
Connector connector(const Store& store) {
  Connector made;
  made.document = json::Value(store.revisions().blank());
  std::string ca = test::importPEM(store, "certificate", test::tlsFixture().certificate);
  // The import's path is relative to the store, while the rendered document is expected to hold
  // the full one.
  made.caFile = store.dir().file(ca);
  setAt(made.document, {"frpc", "transport", "tls", "trustedCaFile"}, ca);
  setAt(made.document, {"singBox", "outbound", "uuid"}, "secret:uuid");
  setAt(made.document, {"frpc", "auth", "token"}, "secret:token");
  setAt(made.document, {"frpc", "proxies"},
        parseJSON(R"([{"name": "media", "type": "tcp", "localIP": "192.168.1.10", "localPort": 8096, "remotePort": 18096}])"));
  return made;
}

TEST(RenderHome, WritesTheProxyAndForwardingDocuments) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "connector");
  Connector home = connector(*store);
  // The entry stays on loopback and the relay is reached through the proxy: the read document
  // holds no address of its own for either.
  auto rendered = renderHome(readAs<HomeDocument>(*store, home.document, home.secrets));
  ASSERT_TRUE(rendered) << rendered.error().text();
  json::Value proxy = parseJSON(R"({
    "log": {"level": "warn", "timestamp": true},
    "inbounds": [{"type": "socks", "tag": "socks", "listen": "127.0.0.1", "listen_port": 1080}],
    "outbounds": [{"type": "vless", "tag": "relay", "server": "relay.example.com", "server_port": 443,
      "uuid": "1b2c3d4e-0000-4000-8000-00000000abcd",
      "tls": {"enabled": true, "server_name": "relay.example.com"}}],
    "route": {"final": "relay"}})");
  // The client dials loopback port 7000 through the SOCKS inbound on 1080, so the address is
  // resolved at the relay's end. The health check is expected although `connector` configures
  // none.
  json::Value forward = parseJSON(R"({
    "serverAddr": "127.0.0.1", "serverPort": 7000, "loginFailExit": false, "user": "home",
    "auth": {"method": "token", "token": "a-token-long-enough-for-the-forwarding-auth", "additionalScopes": ["HeartBeats", "NewWorkConns"]},
    "transport": {"protocol": "tcp", "proxyURL": "socks5://127.0.0.1:1080",
      "tls": {"enable": true, "serverName": "tavrin-frps", "trustedCaFile": ")" + home.caFile + R"("}},
    "log": {"to": "console", "level": "warn"},
    "proxies": [{"name": "media", "type": "tcp", "localIP": "192.168.1.10", "localPort": 8096, "remotePort": 18096,
                 "healthCheck": {"type": "tcp", "intervalSeconds": 10}}]})");
  EXPECT_EQ(compact(json::Value(rendered->proxy)), compact(proxy));
  EXPECT_EQ(compact(json::Value(rendered->forward)), compact(forward));
}

TEST(RenderHome, OptionalKeysFollowTheDocument) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "connector");
  Connector home = connector(*store);
  setAt(home.document, {"singBox", "outbound", "tls", "certificate"}, test::tlsFixture().certificate);
  // An empty user must drop the key altogether instead of writing an empty name.
  setAt(home.document, {"frpc", "user"}, "");
  setAt(home.document, {"singBox", "inbound", "listen_port"}, 1090);

  auto rendered = renderHome(readAs<HomeDocument>(*store, home.document, home.secrets));
  ASSERT_TRUE(rendered) << rendered.error().text();
  const json::Value proxy(rendered->proxy);
  const json::Value forward(rendered->forward);
  EXPECT_EQ(*textAt(&(*at(&proxy, {"outbounds"})->array())[0], {"tls", "certificate"}), test::tlsFixture().certificate);
  EXPECT_EQ(forward.find("user"), nullptr);
  // The forwarding client has to dial the port the proxy listens on, so a new `listen_port` must
  // reach this document as well.
  EXPECT_EQ(*textAt(&forward, {"transport", "proxyURL"}), "socks5://127.0.0.1:1090");
}

TEST(RenderHome, RefusesALocalAddressThatIsNotOneHost) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "connector");
  Connector home = connector(*store);
  HomeDocument read = readAs<HomeDocument>(*store, home.document, home.secrets);
  for (const std::string localIP : {"192.168.1.10/24", "", "host\\share", "a\nb"}) {
    // Set after a valid read, so it is renderHome that meets the bad address and not the store.
    // The four values are a network, nothing, a name with a back slash and a text with a line
    // break.
    read.frpc.proxies = {{"media", localIP, 8096, 18096}};
    auto rendered = renderHome(read);
    ASSERT_FALSE(rendered) << localIP;
    EXPECT_EQ(rendered.error().text(), "invalid localIP");
    // The refusal is plain text, without a config error attached.
    EXPECT_EQ(rendered.error().configError(), nullptr);
  }
}

}  // namespace
}  // namespace tavrin
