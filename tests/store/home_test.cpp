/*
 * Checks which connector documents the validator accepts and, for the refused ones, the error code
 * and, where a row gives one, the message. A fixture builds a document that passes, a row of a
 * table edits it, and the result is compared with what the row expects. The first three tests read
 * the management section and then the connector's own rules through readRole; the last two call
 * validate on a store's revisions, which adds the checks both roles share. Rows that break two
 * rules at once pin the order of the checks. Both table tests also compare snapshots of the store
 * folder, so a check that writes to disk fails them.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/doc_path.hpp"
#include "engine_plan/open_store.hpp"
#include "store/store_helpers.hpp"
#include "store/tls_fixture.hpp"
#include "store/validation.hpp"

namespace tavrin {
namespace {

using test::codeOf;
using test::messageOf;
using test::setAt;

// The document holds only these references; the values sit in a separate map under the same
// strings. A row can therefore clear the reference, drop the value or spoil the value, and these
// are different cases.
constexpr const char* uuidRef = "secret:00000000000000000000000000000001";
constexpr const char* tokenRef = "secret:00000000000000000000000000000002";

// A connector document that passes: the blank with its secrets set, the relay's CA imported and
// one home service exposed.
struct HomeFixture {
  // Members are built in this order and destroyed in reverse: the store needs the folder, the
  // document needs the store, and the folder must outlive the open store. Reordering them breaks
  // the setup or the teardown.
  test::TempDir temp;
  std::unique_ptr<Store> store = test::openTestStore(temp, "connector");
  json::Value document = store->revisions().blank();
  // The token has 32 characters, the shortest length its message allows, so the row with 31
  // characters sits just below the limit.
  json::Object secrets = {{uuidRef, "6f1c1d1e-0c1a-4c59-9a51-3a5b4c1d2e3f"}, {tokenRef, std::string(32, 'k')}};

  // Runs after the member initializers, so the store is already open when the CA is imported into
  // it.
  HomeFixture() {
    setAt(document, {"singBox", "outbound", "uuid"}, uuidRef);
    setAt(document, {"frpc", "auth", "token"}, tokenRef);
    // The import has to happen in this fixture's own store: the field accepts only a file that was
    // imported there, and its result is what the document keeps.
    setAt(document, {"frpc", "transport", "tls", "trustedCaFile"},
          test::importPEM(*store, "certificate", test::tlsFixture().certificate));
    // One service is the fewest allowed. Later rows collide with it on purpose, by its name
    // jellyfin or its remote port 18096.
    setAt(document, {"frpc", "proxies"}, json::Array{proxy("jellyfin", "192.168.1.10", 8096, 18096)});
  }

  // Builds a service with exactly the five keys the rules accept. The type is fixed to tcp, so a
  // row that wants another type, a missing key or an extra one edits the object afterwards.
  static json::Value proxy(const char* name, const char* localIP, int localPort, int remotePort) {
    return json::Object{
        {"name", name}, {"type", "tcp"}, {"localIP", localIP}, {"localPort", localPort}, {"remotePort", remotePort}};
  }

  // Returns a reference into the live document, so edits through it take effect at once. It
  // dereferences without a check and needs frpc.proxies to exist and still be a list; don't call
  // it after a row has replaced the list with something else.
  json::Array& proxies() { return *at(&document, {"frpc", "proxies"})->array(); }

  // The connector's own rules, after the management section they compare with.
  Result<HomeDocument> readRole(const json::Value& doc, const json::Object& values) const {
    // Goes first because readHome takes the checked management settings as an argument, for
    // instance to refuse port 9080 for SOCKS when the manager already listens there.
    auto management = store->revisions().validateManagement(doc.find("management"));
    // A management failure ends the read here, so a document that is wrong in both places reports
    // the management error.
    if (!management) return fail(management.error());
    return readHome(store->tls(), doc, values, *management);
  }
};

// The baseline for the tables below. If the untouched fixture stops passing, a refused row no
// longer shows that its own edit was the cause.
TEST(ValidateHome, AcceptsAWorkingConnector) {
  HomeFixture f;
  auto checked = f.readRole(f.document, f.secrets);
  EXPECT_TRUE(checked) << messageOf(checked);
}

// The blank document gets through its management section and is stopped by the missing credential.
// The secrets map is empty too, so nothing can stand in for the unset reference.
TEST(ValidateHome, TheBlankDocumentNeedsItsCredentialsFirst) {
  HomeFixture f;
  json::Value blank = f.store->revisions().blank();
  auto refused = f.readRole(blank, {});
  EXPECT_EQ(codeOf(refused), "missingSecret");
  EXPECT_EQ(messageOf(refused), "请设置必需的连接凭据。");
}

// One row of a table, used by both table tests. The edit receives the whole fixture and not just
// the document, because some rows change the secrets instead.
struct HomeCase {
  std::string name;
  std::function<void(HomeFixture&)> edit;
  std::string code;     // "" when the edited document still passes
  std::string message;  // checked when not empty
};

// These four texts are each expected by several rows, so a change of wording is made in one place.
// This one covers the listen address, the type and the tag of the inbound alike.
const std::string inboundFixed = "Connector 入站固定为仅监听 127.0.0.1 的 sing-box SOCKS（tag socks）。";
// The same answer serves a certificate that is too long, holds a private key, has text after it,
// is not PEM or is not a string.
const std::string invalidCA = "outbound.tls.certificate 须为空或 PEM 证书。";
// Three causes share this text: a repeated name, a repeated remotePort, and a remotePort equal to
// the forwarding server's port, which the fixture has at 7000.
const std::string proxyClash = "proxy name 或 remotePort 重复，或与 frpc.serverPort 冲突。";
const std::string targetClash = "proxy 不能指向本机管理或 SOCKS 端口。";

// Edits the document only. Rows about a secret's value write to f.secrets, and rows about a single
// service go through proxies().
void set(HomeFixture& f, std::initializer_list<std::string_view> path, json::Value value) {
  setAt(f.document, path, std::move(value));
}

// A certificate padded with blanks to exactly n code points.
std::string paddedCertificate(std::size_t n) {
  // PEM text is plain ASCII, so size() in bytes is also the number of code points.
  std::string text = test::tlsFixture().certificate;
  // n must not be smaller than the certificate, since the unsigned subtraction would wrap to a
  // huge count. For a certificate of 1200 characters and n = 32768 this adds 31568 blanks.
  // Trailing blanks are accepted where trailing words are not, so the length is the only thing the
  // two rows using this differ in.
  return text + std::string(n - text.size(), ' ');
}

// Limits are tested from both sides: 32768 and 32769 characters for the CA, 32 and 33 services. To
// keep a row meaningful, break just the rule it names; a second fault belongs only in rows about
// order, because the first failure hides the rest.
std::vector<HomeCase> homeCases() {
  return {
      // The SOCKS entry is fixed.
      {"inbound on ::1", [](auto& f) { set(f, {"singBox", "inbound", "listen"}, "::1"); }, "mandatoryProxy", inboundFixed},
      {"inbound on 127.0.0.2", [](auto& f) { set(f, {"singBox", "inbound", "listen"}, "127.0.0.2"); }, "mandatoryProxy",
       inboundFixed},
      {"inbound of another type", [](auto& f) { set(f, {"singBox", "inbound", "type"}, "mixed"); }, "mandatoryProxy",
       inboundFixed},
      {"inbound with another tag", [](auto& f) { set(f, {"singBox", "inbound", "tag"}, "in"); }, "mandatoryProxy",
       inboundFixed},
      {"socks port 0", [](auto& f) { set(f, {"singBox", "inbound", "listen_port"}, 0); }, "invalidPort",
       "端口须为 1–65535。"},
      // The outbound to the relay.
      {"outbound of another type", [](auto& f) { set(f, {"singBox", "outbound", "type"}, "trojan"); },
       "invalidProtocol", "Connector 出站固定为 sing-box VLESS（tag relay）。"},
      {"outbound with another tag", [](auto& f) { set(f, {"singBox", "outbound", "tag"}, "proxy"); }, "invalidProtocol",
       ""},
      {"relay given as a URL", [](auto& f) { set(f, {"singBox", "outbound", "server"}, "https://relay.example.com"); },
       "invalidHost", ""},
      {"relay port as text", [](auto& f) { set(f, {"singBox", "outbound", "server_port"}, "443"); }, "invalidPort", ""},
      {"identity not set", [](auto& f) { set(f, {"singBox", "outbound", "uuid"}, ""); }, "missingSecret", ""},
      {"identity not a UUID", [](auto& f) { f.secrets[uuidRef] = "not-a-uuid"; }, "invalidSecret", "UUID 格式无效。"},
      {"identity with braces and capitals",
       [](auto& f) { f.secrets[uuidRef] = "urn:uuid:{6F1C1D1E-0C1A-4C59-9A51-3A5B4C1D2E3F}"; }, "", ""},
      {"TLS off", [](auto& f) { set(f, {"singBox", "outbound", "tls", "enabled"}, false); }, "invalidTLS",
       "outbound.tls.enabled 必须为 true。"},
      {"TLS as text", [](auto& f) { set(f, {"singBox", "outbound", "tls", "enabled"}, "true"); }, "invalidTLS", ""},
      {"server name with a path", [](auto& f) { set(f, {"singBox", "outbound", "tls", "server_name"}, "a/b"); },
       "invalidHost", ""},
      // The CA the connector trusts for the relay.
      {"CA certificate", [](auto& f) { set(f, {"singBox", "outbound", "tls", "certificate"}, paddedCertificate(32768)); },
       "", ""},
      {"CA one character too long",
       [](auto& f) { set(f, {"singBox", "outbound", "tls", "certificate"}, paddedCertificate(32769)); }, "invalidCA",
       invalidCA},
      {"CA holding a private key",
       [](auto& f) {
         set(f, {"singBox", "outbound", "tls", "certificate"}, test::tlsFixture().certificate + test::tlsFixture().pkcs8Key);
       },
       "invalidCA", invalidCA},
      {"CA followed by text",
       [](auto& f) { set(f, {"singBox", "outbound", "tls", "certificate"}, test::tlsFixture().certificate + "and more"); },
       "invalidCA", invalidCA},
      {"CA that is no certificate", [](auto& f) { set(f, {"singBox", "outbound", "tls", "certificate"}, "hello"); },
       "invalidCA", invalidCA},
      {"CA not text", [](auto& f) { set(f, {"singBox", "outbound", "tls", "certificate"}, json::Array{}); }, "invalidCA",
       invalidCA},
      // The forwarding client.
      {"no forwarding user", [](auto& f) { set(f, {"frpc", "user"}, ""); }, "", ""},
      {"forwarding user as a number", [](auto& f) { set(f, {"frpc", "user"}, 5); }, "invalidFields",
       "frpc.user 须为字符串。"},
      {"forwarding user with a blank", [](auto& f) { set(f, {"frpc", "user"}, "home user"); }, "invalidId", ""},
      {"forwarding server elsewhere", [](auto& f) { set(f, {"frpc", "serverAddr"}, "localhost"); }, "mandatoryProxy",
       "frpc.serverAddr 固定为 127.0.0.1（经 sing-box 到达 Relay 回环上的 frps）。"},
      {"forwarding port too high", [](auto& f) { set(f, {"frpc", "serverPort"}, 65536); }, "invalidPort", ""},
      {"token not set", [](auto& f) { set(f, {"frpc", "auth", "token"}, ""); }, "missingSecret", ""},
      {"token of 31 characters", [](auto& f) { f.secrets[tokenRef] = std::string(31, 'k'); }, "invalidSecret",
       "frp auth.token 须为 32–4096 字符。"},
      {"forwarding server name blank", [](auto& f) { set(f, {"frpc", "transport", "tls", "serverName"}, " "); },
       "invalidField", "主机 无效。"},
      {"trusted CA not imported", [](auto& f) { set(f, {"frpc", "transport", "tls", "trustedCaFile"}, ""); },
       "invalidCertificate", "请选择已经导入的 TLS 文件。"},
      {"trusted CA outside the folder",
       [](auto& f) { set(f, {"frpc", "transport", "tls", "trustedCaFile"}, "tls/../connector.json"); },
       "invalidCertificate", "请选择已经导入的 TLS 文件。"},
      {"socks on the manager port", [](auto& f) { set(f, {"singBox", "inbound", "listen_port"}, 9080); }, "portConflict",
       "SOCKS 与管理监听端口冲突。"},
      // The exposed services.
      {"no services", [](auto& f) { f.proxies().clear(); }, "invalidFields", "请配置 1–32 个 frpc proxies。"},
      {"33 services",
       [](auto& f) {
         // The list already holds jellyfin, so 32 more make 33. The names s1 to s32 and remote
         // ports 18001 to 18032 differ from each other and from jellyfin on 18096, which leaves
         // the count as the only broken rule.
         for (int i = 1; i <= 32; ++i) {
#pragma GCC diagnostic push
// g++ 12 at -O2 sees an overlapping copy in "literal" + std::string&& (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"
           f.proxies().push_back(HomeFixture::proxy(("s" + std::to_string(i)).c_str(), "192.168.1.10", 80, 18000 + i));
#pragma GCC diagnostic pop
         }
       },
       "invalidFields", "请配置 1–32 个 frpc proxies。"},
      {"32 services",
       [](auto& f) {
         // One fewer than above: 31 added to jellyfin make 32, the largest count accepted. Names
         // and remote ports must stay distinct here, or the row would fail with portConflict.
         for (int i = 1; i <= 31; ++i) {
#pragma GCC diagnostic push
// g++ 12 at -O2 sees an overlapping copy in "literal" + std::string&& (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"
           f.proxies().push_back(HomeFixture::proxy(("s" + std::to_string(i)).c_str(), "192.168.1.10", 80, 18000 + i));
#pragma GCC diagnostic pop
         }
       },
       "", ""},
      {"services not a list", [](auto& f) { set(f, {"frpc", "proxies"}, json::Object{}); }, "invalidFields",
       "请配置 1–32 个 frpc proxies。"},
      {"service that is not an object", [](auto& f) { f.proxies().push_back("jellyfin"); }, "invalidFields",
       "配置字段缺失或包含未知字段。"},
      {"service with an extra key", [](auto& f) { (*f.proxies()[0].object())["useEncryption"] = true; },
       "invalidFields", "配置字段缺失或包含未知字段。"},
      {"service without a remote port", [](auto& f) { f.proxies()[0].object()->erase("remotePort"); }, "invalidFields",
       ""},
      {"service name with a dot", [](auto& f) { (*f.proxies()[0].object())["name"] = "media.server"; }, "invalidId", ""},
      {"udp service", [](auto& f) { (*f.proxies()[0].object())["type"] = "udp"; }, "invalidProxyType",
       "当前只支持 tcp 类型的 proxy。"},
      {"remote port 0", [](auto& f) { (*f.proxies()[0].object())["remotePort"] = 0; }, "invalidPort", ""},
      {"local address a URL", [](auto& f) { (*f.proxies()[0].object())["localIP"] = "http://nas"; }, "invalidHost", ""},
      {"local port as text", [](auto& f) { (*f.proxies()[0].object())["localPort"] = "8096"; }, "invalidPort", ""},
      // remotePort is checked before localIP and localPort.
      {"every port wrong", [](auto& f) {
         // A reference to the first service inside the document, so the assignments below change
         // what is validated.
         auto& p = *f.proxies()[0].object();
         p["remotePort"] = 0;
         // This second fault stays hidden: the row expects invalidPort, the code that remote port
         // 0 gives by itself in an earlier row.
         p["localIP"] = "a b";
       },
       "invalidPort", ""},
      {"two services on one remote port",
       [](auto& f) { f.proxies().push_back(HomeFixture::proxy("photos", "192.168.1.11", 2342, 18096)); }, "portConflict",
       proxyClash},
      {"two services of one name",
       [](auto& f) { f.proxies().push_back(HomeFixture::proxy("jellyfin", "192.168.1.11", 2342, 18097)); },
       "portConflict", proxyClash},
      {"remote port of the forwarding server", [](auto& f) { (*f.proxies()[0].object())["remotePort"] = 7000; },
       "portConflict", proxyClash},
      {"service to the local SOCKS port",
       [](auto& f) { f.proxies().push_back(HomeFixture::proxy("loop", "localhost", 1080, 18097)); }, "targetConflict",
       targetClash},
      {"service to the local manager",
       [](auto& f) { f.proxies().push_back(HomeFixture::proxy("loop", "127.0.0.1", 9080, 18097)); }, "targetConflict",
       targetClash},
      {"service to the local manager over IPv6",
       [](auto& f) { f.proxies().push_back(HomeFixture::proxy("loop", "::1", 9080, 18097)); }, "targetConflict",
       targetClash},
      {"manager port on another machine",
       [](auto& f) { f.proxies().push_back(HomeFixture::proxy("nas", "192.168.1.10", 9080, 18097)); }, "", ""},
      // Only the three names of this machine count, not every loopback address.
      {"SOCKS port on another loopback address",
       [](auto& f) { f.proxies().push_back(HomeFixture::proxy("nas", "127.0.0.2", 1080, 18097)); }, "", ""},
      // The first failure is the one reported.
      {"inbound and outbound both wrong",
       [](auto& f) {
         set(f, {"singBox", "outbound", "type"}, "trojan");
         set(f, {"singBox", "inbound", "listen"}, "0.0.0.0");
       },
       "mandatoryProxy", inboundFixed},
      {"bad service and bad token",
       [](auto& f) {
         (*f.proxies()[0].object())["type"] = "udp";
         // The document still holds the reference, only its value is gone, and that counts as
         // missing just as an empty reference does. The udp service alone would give
         // invalidProxyType, so this row shows that the token is checked before the services.
         f.secrets.erase(tokenRef);
       },
       "missingSecret", ""},
  };
}

// Applies the role's rules without the shared checks, so a failure here points at the management
// section or at the connector's own reader.
TEST(ValidateHome, RulesInOrder) {
  for (const HomeCase& c : homeCases()) {
    // Built anew for each row, because the edit changes the document or the secrets and must not
    // leak into the next row.
    HomeFixture f;
    c.edit(f);
    // Taken after the setup, so the imported CA is part of both snapshots and only files touched
    // by the check can make them differ.
    auto before = test::snapshot(f.store->dir().path);
    json::Value document = f.document;
    auto checked = f.readRole(f.document, f.secrets);
    // codeOf gives an empty string for a success, so this one comparison covers both the accepted
    // and the refused rows. The row's name is printed because the loop itself doesn't tell which
    // row failed.
    EXPECT_EQ(codeOf(checked), c.code) << c.name << ": " << messageOf(checked);
    if (!c.message.empty()) {
      EXPECT_EQ(messageOf(checked), c.message) << c.name;
    }
    // The error exists only when the check failed. The refusals in this table, a missing secret
    // included, are all expected to carry status 400.
    if (!checked) {
      EXPECT_EQ(checked.error().configError()->Status, 400) << c.name;
    }
    // Reading must leave the document as it was, with no defaults filled in and no values
    // rewritten, even for the UUID accepted with braces and capitals.
    EXPECT_EQ(f.document, document) << c.name;
    EXPECT_EQ(test::snapshot(f.store->dir().path), before) << c.name;
  }
}

// Store::validate runs the checks both roles share before the role's own rules.
TEST(Validate, CommonChecksComeBeforeTheRoleRules) {
  // A bad version and a bad revision share this text. The rows show that a revision must be a
  // whole number that is not negative: 12 passes, while -1, 1.5 and the text "0" are refused.
  const std::string badVersion = "不支持的 schemaVersion 或 revision。";
  // The rows with two faults form a chain: each pairs one stage with a later one and expects the
  // code of the earlier. Adding a stage to validate calls for a row on either side of it.
  std::vector<HomeCase> cases = {
      {"a working connector", [](auto&) {}, "", ""},
      {"revision raised", [](auto& f) { set(f, {"revision"}, 12); }, "", ""},
      {"not an object", [](auto& f) { f.document = json::Array{}; }, "invalidFields", "配置字段缺失或包含未知字段。"},
      {"unknown key in the outbound", [](auto& f) { set(f, {"singBox", "outbound", "flow"}, ""); }, "invalidFields", ""},
      {"version 3", [](auto& f) { set(f, {"schemaVersion"}, 3); }, "unknownSchema", badVersion},
      {"version as text", [](auto& f) { set(f, {"schemaVersion"}, "2"); }, "unknownSchema", badVersion},
      {"negative revision", [](auto& f) { set(f, {"revision"}, -1); }, "unknownSchema", badVersion},
      {"fractional revision", [](auto& f) { set(f, {"revision"}, json::Number{"1.5"}); }, "unknownSchema", badVersion},
      {"revision as text", [](auto& f) { set(f, {"revision"}, "0"); }, "unknownSchema", badVersion},
      {"debug logging", [](auto& f) { set(f, {"log", "level"}, "debug"); }, "invalidLog", "日志级别无效。"},
      {"level as a number", [](auto& f) { set(f, {"log", "level"}, 1); }, "invalidLog", "日志级别无效。"},
      {"error logging", [](auto& f) { set(f, {"log", "level"}, "error"); }, "", ""},
      {"info logging", [](auto& f) { set(f, {"log", "level"}, "info"); }, "", ""},
      {"manager on a public address", [](auto& f) { set(f, {"management", "listen"}, "8.8.8.8"); }, "lanOnly", ""},
      // The first failure wins: version before log, log before management, management before the role.
      {"version and log wrong",
       [](auto& f) {
         set(f, {"schemaVersion"}, 1);
         set(f, {"log", "level"}, "loud");
       },
       "unknownSchema", badVersion},
      {"log and management wrong",
       [](auto& f) {
         set(f, {"log", "level"}, "loud");
         set(f, {"management", "port"}, 0);
       },
       "invalidLog", ""},
      {"management and inbound wrong",
       [](auto& f) {
         set(f, {"management", "port"}, 0);
         set(f, {"singBox", "inbound", "listen"}, "0.0.0.0");
       },
       "invalidPort", ""},
  };
  for (const HomeCase& c : cases) {
    HomeFixture f;
    c.edit(f);
    auto before = test::snapshot(f.store->dir().path);
    // Takes the whole document, so the shape, version and log checks run here as well; readRole
    // above skips them.
    auto checked = f.store->revisions().validate(f.document, f.secrets);
    EXPECT_EQ(codeOf(checked), c.code) << c.name << ": " << messageOf(checked);
    if (!c.message.empty()) {
      EXPECT_EQ(messageOf(checked), c.message) << c.name;
    }
    // A success returns the configuration itself. Turned back into JSON it must equal the input,
    // so a field that gets lost or altered on the way through the typed form fails here.
    if (checked) {
      EXPECT_EQ(json::Value(*checked), f.document) << c.name;
    } else {
      EXPECT_EQ(checked.error().configError()->Status, 400) << c.name;
    }
    // Holds for accepted documents too: validating one does not save it.
    EXPECT_EQ(test::snapshot(f.store->dir().path), before) << c.name;
  }
}

// The role given when a store is opened decides which rules apply, not the content of the
// document. That is why the relay's blank is refused by shape in the connector's store, before any
// secret is looked at. Each store gets its own subfolder of the one temporary folder.
TEST(Validate, EachRoleGetsItsOwnRules) {
  test::TempDir temp;
  // The blank relay stops at its missing certificate, the blank connector at its missing identity.
  auto relay = NewStore(temp / "relay", "relay").value();
  // The relay's blank is checked with no secrets, yet the certificate is what gets reported, so
  // the relay's rules reach it before any missing credential.
  auto relayRefusal = relay->revisions().validate(relay->revisions().blank(), {});
  EXPECT_EQ(codeOf(relayRefusal), "invalidCertificate");
  EXPECT_EQ(messageOf(relayRefusal), "请选择已经导入的 TLS 文件。");
  auto connector = NewStore(temp / "connector", "connector").value();
  EXPECT_EQ(codeOf(connector->revisions().validate(connector->revisions().blank(), {})), "missingSecret");
  // A document of the other role does not have this role's shape.
  EXPECT_EQ(codeOf(connector->revisions().validate(relay->revisions().blank(), {})), "invalidFields");
}

}  // namespace
}  // namespace tavrin
