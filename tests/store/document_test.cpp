#include <gtest/gtest.h>

#include <functional>

#include "core/doc_path.hpp"
#include "core/durable.hpp"
#include "engine_plan/open_store.hpp"
#include "store/store_helpers.hpp"

namespace tavrin {
namespace {

using test::codeOf;
using test::parseJSON;
using test::setAt;

TEST(Blank, RelayDocumentHoldsTheDefaults) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "relay");
  json::Value blank = store->revisions().blank();
  EXPECT_EQ(*blank.find("schemaVersion"), json::Value(json::Number{"2"}));
  EXPECT_EQ(*blank.find("revision"), json::Value(json::Number{"0"}));
  EXPECT_EQ(encodeCompact(*blank.find("singBox"), false).value(),
            R"({"inbound":{"listen":"0.0.0.0","listen_port":443,"tag":"proxy","tls":{"certificate_path":"",)"
            R"("enabled":true,"key_path":"","server_name":"relay.example.com"},"type":"vless","users":[{"name":"home",)"
            R"("uuid":""},{"name":"app","uuid":""}]},"route":{"rules":[{"auth_user":["home"],"port":[7000]},)"
            R"({"auth_user":["app"],"port_range":["18000:18999"]}]}})");
  EXPECT_EQ(encodeCompact(*blank.find("frps"), false).value(),
            R"({"allowPorts":[{"end":18999,"start":18000}],"auth":{"token":""},"bindPort":7000,)"
            R"("transport":{"tls":{"certFile":"","keyFile":""}}})");
  EXPECT_EQ(encodeCompact(*blank.find("management"), false).value(),
            R"({"allowedHosts":["localhost","127.0.0.1"],"https":false,"listen":"127.0.0.1","port":9081})");
  EXPECT_EQ(encodeCompact(*blank.find("log"), false).value(), R"({"level":"warn"})");
}

TEST(Blank, ConnectorDocumentHoldsTheDefaults) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "connector");
  json::Value blank = store->revisions().blank();
  EXPECT_EQ(encodeCompact(*blank.find("singBox"), false).value(),
            R"({"inbound":{"listen":"127.0.0.1","listen_port":1080,"tag":"socks","type":"socks"},)"
            R"("outbound":{"server":"relay.example.com","server_port":443,"tag":"relay","tls":{"certificate":"",)"
            R"("enabled":true,"server_name":"relay.example.com"},"type":"vless","uuid":""}})");
  EXPECT_EQ(encodeCompact(*blank.find("frpc"), false).value(),
            R"({"auth":{"token":""},"proxies":[],"serverAddr":"127.0.0.1","serverPort":7000,)"
            R"("transport":{"tls":{"serverName":"tavrin-frps","trustedCaFile":""}},"user":"home"})");
  EXPECT_EQ(encodeCompact(*blank.find("management"), false).value(),
            R"({"allowedHosts":["localhost","127.0.0.1"],"https":false,"listen":"0.0.0.0","port":9080})");
}

TEST(Blank, EveryCallIsAFreshCopy) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "relay");
  json::Value first = store->revisions().blank();
  setAt(first, {"singBox", "inbound", "listen_port"}, 1);
  json::Value second = store->revisions().blank();
  EXPECT_EQ(*at(&second, {"singBox", "inbound", "listen_port"}), json::Value(json::Number{"443"}));
}

TEST(CheckShape, RefusesMissingAndUnknownKeysOutsideManagement) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "relay");
  const json::Value blank = store->revisions().blank();
  std::vector<std::pair<std::string, std::function<void(json::Value&)>>> cases = {
      {"extra key in tls", [](json::Value& d) { setAt(d, {"singBox", "inbound", "tls", "alpn"}, "h2"); }},
      {"missing allowPorts", [](json::Value& d) { test::eraseAt(d, {"frps", "allowPorts"}); }},
      {"extra top-level key", [](json::Value& d) { setAt(d, {"extra"}, 1); }},
      {"object replaced by a list", [](json::Value& d) { setAt(d, {"frps", "auth"}, json::Array{}); }},
  };
  for (auto& [name, edit] : cases) {
    json::Value document = blank;
    edit(document);
    EXPECT_EQ(codeOf(checkShape(&document, blank)), "invalidFields") << name;
  }
  // The relay's public host name is an optional key of its own role only.
  json::Value relayWithHost = blank;
  setAt(relayWithHost, {"publicHost"}, "relay.example.net");
  EXPECT_TRUE(store->revisions().checkDocumentShape(&relayWithHost));
  EXPECT_TRUE(store->revisions().checkDocumentShape(&blank));
  EXPECT_EQ(codeOf(checkShape(&relayWithHost, blank)), "invalidFields");
  test::TempDir connectorTemp;
  auto connector = test::openTestStore(connectorTemp, "connector");
  json::Value connectorWithHost = connector->revisions().blank();
  setAt(connectorWithHost, {"publicHost"}, "relay.example.net");
  EXPECT_EQ(codeOf(connector->revisions().checkDocumentShape(&connectorWithHost)), "invalidFields");
  json::Value extraManagement = blank;
  setAt(extraManagement, {"management", "anything"}, 1);
  EXPECT_TRUE(checkShape(&extraManagement, blank));
  // Objects inside lists have their own rules.
  json::Value userExtra = blank;
  (*userExtra.find("singBox")->find("inbound")->find("users")->array())[0].object()->emplace("flow", "x");
  EXPECT_TRUE(checkShape(&userExtra, blank));
}

TEST(Load, WithoutADocumentGivesTheBlankAndWritesNothing) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "connector");
  auto before = test::snapshot(store->dir().path);
  auto loaded = store->revisions().load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(json::Value(*loaded), json::Value(store->revisions().blank()));
  EXPECT_EQ(test::snapshot(store->dir().path), before);
}

struct BadFile {
  std::string name;
  std::string role;
  std::function<std::string(json::Value&)> bytes;  // edits the blank and returns the file's bytes
  std::string code;
  int status;
};

std::string encoded(const json::Value& v) { return encodeJSON(v).value(); }

TEST(Load, RefusesDamagedFilesAndKeepsThemByteForByte) {
  std::vector<BadFile> cases = {
      {"not JSON", "relay", [](json::Value&) { return std::string("{\"schemaVersion\": 2,"); }, "invalidFile", 409},
      {"two values", "relay", [](json::Value& d) { return encoded(d) + "{}"; }, "invalidFile", 409},
      {"a list", "relay", [](json::Value&) { return std::string("[1, 2]"); }, "unknownSchema", 409},
      {"version as text", "relay", [](json::Value& d) { setAt(d, {"schemaVersion"}, "2"); return encoded(d); },
       "unknownSchema", 409},
      {"version 2.0", "relay", [](json::Value& d) { setAt(d, {"schemaVersion"}, json::Number{"2.0"}); return encoded(d); },
       "unknownSchema", 409},
      {"version 3", "connector", [](json::Value& d) { setAt(d, {"schemaVersion"}, 3); return encoded(d); },
       "unknownSchema", 409},
      {"extra key in tls", "relay",
       [](json::Value& d) { setAt(d, {"singBox", "inbound", "tls", "x"}, 1); return encoded(d); }, "invalidFields", 400},
      {"missing allowPorts", "relay",
       [](json::Value& d) { test::eraseAt(d, {"frps", "allowPorts"}); return encoded(d); }, "invalidFields", 400},
      {"unknown management key", "relay",
       [](json::Value& d) { setAt(d, {"management", "theme"}, "dark"); return encoded(d); }, "invalidFields", 400},
      {"management without port", "connector",
       [](json::Value& d) { test::eraseAt(d, {"management", "port"}); return encoded(d); }, "invalidFields", 400},
      {"plain token", "relay", [](json::Value& d) { setAt(d, {"frps", "auth", "token"}, "abc"); return encoded(d); },
       "plainSecretDenied", 409},
      {"long plain token", "relay",
       [](json::Value& d) { setAt(d, {"frps", "auth", "token"}, std::string(40, 'a')); return encoded(d); },
       "plainSecretDenied", 409},
      {"numeric uuid", "connector",
       [](json::Value& d) { setAt(d, {"singBox", "outbound", "uuid"}, 5); return encoded(d); }, "plainSecretDenied", 409},
      {"plain uuid in a user", "relay",
       [](json::Value& d) {
         (*d.find("singBox")->find("inbound")->find("users")->array())[1] =
             json::Object{{"name", "app"}, {"uuid", "6f1c1d1e-0c1a-4c59-9a51-3a5b4c1d2e3f"}};
         return encoded(d);
       },
       "plainSecretDenied", 409},
      {"token hidden under management", "relay",
       [](json::Value& d) { setAt(d, {"management", "frontend"}, json::Object{{"token", "hunter2"}}); return encoded(d); },
       "plainSecretDenied", 409},
  };
  for (auto& c : cases) {
    test::TempDir temp;
    auto store = test::openTestStore(temp, c.role);
    json::Value document = store->revisions().blank();
    std::string bytes = c.bytes(document);
    test::writeFile(store->dir().document(), bytes);
    auto before = test::snapshot(store->dir().path);
    auto loaded = store->revisions().load();
    EXPECT_EQ(codeOf(loaded), c.code) << c.name;
    if (!loaded) {
      EXPECT_EQ(loaded.error().configError()->Status, c.status) << c.name;
    }
    EXPECT_EQ(test::snapshot(store->dir().path), before) << c.name;
  }
}

TEST(Load, MessagesOfThePlainSecretRefusals) {
  test::TempDir temp;
  auto relay = NewStore(temp / "relay", "relay").value();
  json::Value document = relay->revisions().blank();
  setAt(document, {"frps", "auth", "token"}, "abc");
  ASSERT_TRUE(atomicWrite(relay->dir().document(), document));
  EXPECT_EQ(test::messageOf(relay->revisions().load()), "普通配置只能保存机密引用，原文件已保留。");

  auto connector = NewStore(temp / "connector", "connector").value();
  json::Value home = connector->revisions().blank();
  setAt(home, {"singBox", "outbound", "tls", "certificate"}, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  ASSERT_TRUE(atomicWrite(connector->dir().document(), home));
  auto refused = connector->revisions().load();
  EXPECT_EQ(codeOf(refused), "plainSecretDenied");
  EXPECT_EQ(test::messageOf(refused), "CA 字段不能包含私钥，原文件已保留。");
  EXPECT_EQ(refused.error().configError()->Status, 409);
}

TEST(Load, AcceptsReferencesEmptySecretsAndAFrontend) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "relay");
  json::Value document = store->revisions().blank();
  setAt(document, {"revision"}, 7);
  setAt(document, {"frps", "auth", "token"}, "secret:");  // a reference, even if it names nothing
  setAt(document, {"management", "frontend"}, json::Object{{"listen", "203.0.113.5"}, {"port", 443}});
  ASSERT_TRUE(atomicWrite(store->dir().document(), document));
  auto loaded = store->revisions().load();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(json::Value(*loaded), clone(document));

  // The relay document has no CA field, so a private-key text elsewhere is no concern of load.
  setAt(document, {"singBox", "inbound", "tls", "server_name"}, "PRIVATE KEY");
  ASSERT_TRUE(atomicWrite(store->dir().document(), document));
  EXPECT_TRUE(store->revisions().load());
}

}  // namespace
}  // namespace tavrin
