/*
 * Checks where the manager and the public TLS entry may listen. The first test turns rows of JSON
 * text into management sections and validates each against a newly opened store, because the
 * answer also depends on the store's role, its imported TLS files and whether an administrator
 * file exists. The other two tests need no store: they call the functions that compare two
 * endpoints for a clash and that pull the public entry out of a management section.
 */
#include <gtest/gtest.h>

#include "store/management.hpp"
#include "store/store_helpers.hpp"
#include "store/tls_fixture.hpp"

namespace tavrin {
namespace {

using test::codeOf;
using test::messageOf;

// One row of the rules table: the JSON, plus the two things outside it that change the verdict,
// the role and the administrator.
struct ManagementCase {
  std::string role;
  std::string management;  // JSON; @cert and @key stand for imported TLS paths
  // When true, an admin.json is put in the store folder, which is what the rules take as a
  // password being set.
  bool admin;
  std::string code;     // "" when accepted
  // Compared in every row, so a refused row must state its text and an accepted one leaves it
  // empty.
  std::string message;
};

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again: "a" to "aa" turns "aba" into "aabaa" and stops. The pattern must not be empty,
// as it would match at every position and the loop would never end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(ValidateManagement, Rules) {
  // A fragment without braces or a trailing comma, so rows can join it with other fields; m adds
  // the braces.
  const std::string hosts = R"("allowedHosts": ["localhost"])";
  const std::string tls = R"("https": true, "certificateFile": "@cert", "keyFile": "@key")";
  auto m = [&](const std::string& fields) { return "{" + fields + "}"; };
  // A loopback manager with HTTPS set up, and this public entry.
  auto withFrontend = [&](const std::string& frontend) {
    // HTTPS is included because a public entry requires it. Without it these rows could stop at
    // httpsRequired and not at the fault in the entry; the row that tests that rule is written out
    // with m.
    return m(R"("listen": "127.0.0.1", "port": 9081, )" + tls + ", " + hosts + R"(, "frontend": )" + frontend);
  };
  std::vector<ManagementCase> cases = {
      {"relay", m(R"("listen": "127.0.0.1", "port": 9081, "https": false, )" + hosts), false, "", ""},
      {"relay", m(R"("listen": "127.0.0.1", "port": 9081, "https": true, )" + hosts), false, "invalidCertificate",
       "请选择已经导入的 TLS 文件。"},
      {"relay", m(R"("listen": "127.0.0.1", "port": 9081, "https": true, "certificateFile": "@cert", )" + hosts), false,
       "invalidCertificate", "请选择已经导入的 TLS 文件。"},
      {"relay", m(R"("listen": "127.0.0.1", "port": 9081, )" + tls + ", " + hosts), false, "", ""},
      {"relay", m(R"("listen": "127.0.0.1", "port": 9081, "https": false, "allowedHosts": ["a","b","c","d","e","f","g","h","i"])"),
       false, "", ""},
      {"relay",
       m(R"("listen": "127.0.0.1", "port": 9081, "https": false, "allowedHosts": ["a","b","c","d","e","f","g","h","i","j","k"])"),
       false, "invalidManagement", "管理页面配置无效。"},
      {"relay", m(R"("listen": "127.0.0.1", "port": 9081, "https": false, "allowedHosts": [])"), false,
       "invalidManagement", "管理页面配置无效。"},
      {"relay", m(R"("listen": "127.0.0.1", "port": 9081, "https": "no", )" + hosts), false, "invalidManagement",
       "管理页面配置无效。"},
      {"relay", m(R"("listen": "127.0.0.1", "port": 9081, "https": false, "allowedHosts": ["https://a.example"])"), false,
       "invalidHost", "请输入 IP 或主机名，不包含 URL、路径或凭据。"},
      {"relay", m(R"("listen": "localhost", "port": 9081, "https": false, )" + hosts), false, "invalidListen",
       "管理监听地址须为明确的 IP。"},
      {"relay", m(R"("listen": "127.0.0.1", "port": 0, "https": false, )" + hosts), false, "invalidPort",
       "端口须为 1–65535。"},
      {"relay", m(R"("listen": "127.0.0.1", "port": 9081, "https": false)"), false, "invalidFields",
       "配置字段缺失或包含未知字段。"},
      {"relay", m(R"("listen": "127.0.0.1", "port": 9081, "https": false, "theme": 1, )" + hosts), false,
       "invalidFields", "配置字段缺失或包含未知字段。"},
      // Beyond loopback the relay's manager needs a password and HTTPS.
      {"relay", m(R"("listen": "0.0.0.0", "port": 9081, "https": false, )" + hosts), false, "adminRequired",
       "非回环管理必须先设置管理员密码。"},
      {"relay", m(R"("listen": "0.0.0.0", "port": 9081, "https": false, )" + hosts), true, "httpsRequired",
       "Relay 或公网管理必须开启 HTTPS。"},
      {"relay", m(R"("listen": "0.0.0.0", "port": 9081, )" + tls + ", " + hosts), true, "", ""},
      {"relay", m(R"("listen": "::ffff:127.0.0.1", "port": 9081, "https": false, )" + hosts), false, "", ""},
      // The public TLS entry.
      {"relay", withFrontend(R"({"listen": "203.0.113.5", "port": 443})"),
       true, "", ""},
      {"relay", withFrontend(R"({"listen": "127.0.0.1", "port": 443})"),
       true, "invalidFrontend", "公网入口须为本机明确的非回环 IP。"},
      {"relay", withFrontend(R"({"listen": "::ffff:127.0.0.9", "port": 443})"),
       true, "invalidFrontend", "公网入口须为本机明确的非回环 IP。"},
      {"relay", withFrontend(R"({"listen": "relay.example.com", "port": 443})"),
       true, "invalidFrontend", "公网入口须为本机明确的非回环 IP。"},
      {"relay", withFrontend(R"({"listen": "203.0.113.5", "port": 443, "sni": "x"})"),
       true, "invalidFields", "配置字段缺失或包含未知字段。"},
      {"relay", withFrontend(R"(null)"), true,
       "invalidFields", "配置字段缺失或包含未知字段。"},
      {"relay", withFrontend(R"({"listen": "203.0.113.5", "port": 70000})"),
       true, "invalidPort", "端口须为 1–65535。"},
      {"relay", withFrontend(R"({"listen": "203.0.113.5", "port": 443})"),
       false, "adminRequired", "启用公网入口前必须先设置管理员密码。"},
      {"relay", m(R"("listen": "127.0.0.1", "port": 9081, "https": false, )" + hosts +
                  R"(, "frontend": {"listen": "203.0.113.5", "port": 443})"),
       true, "httpsRequired", "启用公网入口时管理页必须开启 HTTPS。"},
      // The connector's manager stays on loopback or the home network.
      {"connector", m(R"("listen": "0.0.0.0", "port": 9080, "https": false, )" + hosts), false, "", ""},
      {"connector", m(R"("listen": "::", "port": 9080, "https": false, )" + hosts), false, "", ""},
      {"connector", m(R"("listen": "127.0.0.1", "port": 9080, "https": false, )" + hosts), false, "", ""},
      {"connector", m(R"("listen": "192.168.1.5", "port": 9080, "https": false, )" + hosts), false, "", ""},
      {"connector", m(R"("listen": "8.8.8.8", "port": 9080, "https": false, )" + hosts), true, "lanOnly",
       "Connector 管理页仅允许回环或家庭局域网监听。"},
      {"connector", m(R"("listen": "0.0.0.0", "port": 9080, )" + tls + ", " + hosts +
                      R"(, "frontend": {"listen": "192.168.1.5", "port": 443})"),
       true, "invalidFrontend", "公网 TLS 入口仅用于 Relay。"},
  };
  for (const auto& c : cases) {
    test::TempDir temp;
    // A new store for each row, since an admin.json or imported files left by one row would change
    // the verdict of the next.
    auto store = test::openTestStore(temp, c.role);
    std::string text = c.management;
    // Looks for @cert alone, so a row that uses @key must use @cert too or its placeholder stays
    // in. A row with only @cert is fine: replacing an absent @key changes nothing.
    if (text.find("@cert") != std::string::npos) {
      text = replaced(text, "@cert", test::importPEM(*store, "certificate", test::tlsFixture().certificate));
      text = replaced(text, "@key", test::importPEM(*store, "privateKey", test::tlsFixture().pkcs8Key));
    }
    // Written after the store was opened, so validation has to notice a file that appears later.
    // An empty object is enough for these rows.
    if (c.admin) test::writeFile(store->dir().file("admin.json"), "{}");
    json::Value management = test::parseJSON(text);
    auto checked = store->revisions().validateManagement(&management);
    // Prints the row's own text with its placeholders, which is easier to find in the table than
    // the text with the imported paths filled in.
    EXPECT_EQ(codeOf(checked), c.code) << c.role << " " << c.management;
    EXPECT_EQ(messageOf(checked), c.message) << c.role << " " << c.management;
    if (!checked) {
      EXPECT_EQ(checked.error().configError()->Status, 400);
    }
  }
}

TEST(EndpointConflict, SamePortAndOverlappingAddress) {
  struct Case {
    const char* address;
    std::int64_t port;
    // Passed as plain text, unlike the address above, which is parsed first; this is how the row
    // with no valid address can exist.
    const char* listen;
    std::int64_t listenPort;
    bool conflict;
  };
  for (const Case& c : std::vector<Case>{
           {"203.0.113.5", 443, "203.0.113.5", 80, false},
           {"203.0.113.5", 443, "not an address", 443, true},
           {"203.0.113.5", 443, "0.0.0.0", 443, true},
           {"0.0.0.0", 443, "127.0.0.1", 443, true},
           {"::", 443, "127.0.0.1", 443, true},
           {"203.0.113.5", 443, "::ffff:203.0.113.5", 443, true},
           {"203.0.113.5", 443, "203.0.113.6", 443, false},
           {"fe80::1%eth0", 443, "fe80::1%eth0", 443, true},
           {"fe80::1%eth0", 443, "fe80::1%eth1", 443, false},
       }) {
    // parseIP is dereferenced without a check, so the address column must hold only valid IPs.
    EXPECT_EQ(endpointConflict(*parseIP(c.address), c.port, c.listen, c.listenPort), c.conflict)
        << c.address << ":" << c.port << " vs " << c.listen << ":" << c.listenPort;
  }
}

// A missing or unusable entry yields nothing here and no error. validateManagement is the strict
// side: it refuses a host name with invalidFrontend and a null entry with invalidFields.
TEST(FrontendEndpoint, PresentOnlyForAnAddressAndAPort) {
  auto endpoint = [](const std::string& text) {
    // The parsed document dies when the lambda returns, while the result is read afterwards. The
    // endpoint must therefore own its host text and not point into the document.
    json::Value management = test::parseJSON(text);
    return frontendEndpoint(&management);
  };
  auto found = endpoint(R"({"frontend": {"listen": "203.0.113.5", "port": 443}})");
  // Stops the test if there is no endpoint, as the next lines dereference it.
  ASSERT_TRUE(found);
  EXPECT_EQ(found->host, "203.0.113.5");
  EXPECT_EQ(found->port, 443);
  EXPECT_FALSE(endpoint(R"({"frontend": {"listen": "relay.example.com", "port": 443}})"));
  // The port must be a JSON number; the text "443" is not converted.
  EXPECT_FALSE(endpoint(R"({"frontend": {"listen": "203.0.113.5", "port": "443"}})"));
  EXPECT_FALSE(endpoint(R"({"frontend": null})"));
  EXPECT_FALSE(endpoint(R"({})"));
}

}  // namespace
}  // namespace tavrin
