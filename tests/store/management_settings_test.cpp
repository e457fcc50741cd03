// The management settings as serve, the manager and the public entry take them.
#include <gtest/gtest.h>

#include "store/management_settings.hpp"
#include "store/store_helpers.hpp"
#include "store/tls_fixture.hpp"

namespace tavrin {
namespace {

// Reading is more lenient than validating. In these rows only a bad listen address or port refuses
// the settings; an https value that is no boolean, a missing key file or an unusable public entry
// just leaves that one setting off.
TEST(ManagementSettings, ReadFromTheObject) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "relay");
  // Imported once for the whole table. The rows below embed the returned values, so both imports
  // must come before the array is built.
  const std::string cert = test::importPEM(*store, "certificate", test::tlsFixture().certificate);
  const std::string key = test::importPEM(*store, "privateKey", test::tlsFixture().pkcs8Key);
  struct Case {
    const char* name;
    json::Object management;
    ListenPort port;
    const char* refusal;  // the error code, or "" when the settings read
    const char* listen;   // joined host and port
    bool https;
    // Kept apart from https because the two can differ: with https on and a key file that doesn't
    // exist, https stays true but there are no files.
    bool tlsFiles;
    const char* frontend;  // joined, or "" for none
  } cases[] = {
      {"saved port", {{"listen", "127.0.0.1"}, {"port", 8443}, {"https", false}}, ListenPort::saved, "",
       "127.0.0.1:8443", false, false, ""},
      {"any port", {{"listen", "127.0.0.1"}, {"port", "none"}}, ListenPort::any, "", "127.0.0.1:0", false, false, ""},
      {"IPv6 kept as written", {{"listen", "0:0:0:0:0:0:0:1"}, {"port", 65535}}, ListenPort::saved, "",
       "[0:0:0:0:0:0:0:1]:65535", false, false, ""},
      {"port 0", {{"listen", "127.0.0.1"}, {"port", 0}}, ListenPort::saved, "invalidPort", "", false, false, ""},
      {"port 65536", {{"listen", "127.0.0.1"}, {"port", 65536}}, ListenPort::saved, "invalidPort", "", false, false, ""},
      {"port as text", {{"listen", "127.0.0.1"}, {"port", "8443"}}, ListenPort::saved, "invalidPort", "", false, false,
       ""},
      {"no port", {{"listen", "127.0.0.1"}}, ListenPort::saved, "invalidPort", "", false, false, ""},
      {"a name", {{"listen", "localhost"}, {"port", 80}}, ListenPort::saved, "invalidListen", "", false, false, ""},
      {"no listen", {{"port", 80}}, ListenPort::any, "invalidListen", "", false, false, ""},
      {"https not a boolean", {{"listen", "127.0.0.1"}, {"port", 80}, {"https", "yes"}}, ListenPort::saved, "",
       "127.0.0.1:80", false, false, ""},
      {"https with its files",
       {{"listen", "127.0.0.1"}, {"port", 80}, {"https", true}, {"certificateFile", cert}, {"keyFile", key}},
       ListenPort::saved, "", "127.0.0.1:80", true, true, ""},
      {"https without a key",
       {{"listen", "127.0.0.1"}, {"port", 80}, {"https", true}, {"certificateFile", cert}, {"keyFile", "tls/none.pem"}},
       ListenPort::saved, "", "127.0.0.1:80", true, false, ""},
      {"files without https", {{"listen", "127.0.0.1"}, {"port", 80}, {"certificateFile", cert}, {"keyFile", key}},
       ListenPort::saved, "", "127.0.0.1:80", false, false, ""},
      {"public entry",
       {{"listen", "127.0.0.1"}, {"port", 80}, {"frontend", json::Object{{"listen", "::"}, {"port", 443}}}},
       ListenPort::saved, "", "127.0.0.1:80", false, false, "[::]:443"},
      {"public entry without a port", {{"listen", "127.0.0.1"}, {"port", 80}, {"frontend", json::Object{{"listen", "::"}}}},
       ListenPort::saved, "", "127.0.0.1:80", false, false, ""},
      {"public entry on a name",
       {{"listen", "127.0.0.1"}, {"port", 80}, {"frontend", json::Object{{"listen", "relay.test"}, {"port", 443}}}},
       ListenPort::saved, "", "127.0.0.1:80", false, false, ""},
  };
  for (const Case& c : cases) {
    // Adds the row's name to failures reported inside the loop body, which the plain comparisons
    // below don't mention.
    SCOPED_TRACE(c.name);
    auto settings = readManagementSettings(*store, c.management, c.port);
    EXPECT_EQ(test::codeOf(settings), c.refusal);
    // Rows that expect a refusal end here, since there are no settings to look into. An unexpected
    // refusal has already been recorded by the comparison above.
    if (!settings) continue;
    // Joining puts IPv6 addresses in brackets, and the long form 0:0:0:0:0:0:0:1 must come back as
    // written, not shortened to ::1.
    EXPECT_EQ(joinHostPort(settings->listen), c.listen);
    EXPECT_EQ(settings->https, c.https);
    // An assertion that stops the test, because the lines below dereference tlsFiles.
    ASSERT_EQ(settings->tlsFiles.has_value(), c.tlsFiles);
    if (c.tlsFiles) {
      // at() needs the key to be present. Only rows with tlsFiles set get this far, and those
      // carry both file fields.
      EXPECT_EQ(settings->tlsFiles->certificate, store->tls().path(&c.management.at("certificateFile")).value());
      EXPECT_EQ(settings->tlsFiles->key, store->tls().path(&c.management.at("keyFile")).value());
    }
    EXPECT_EQ(settings->frontend ? joinHostPort(*settings->frontend) : "", c.frontend);
    // The object is kept whole, including values the reader passed over, such as https given as
    // "yes".
    EXPECT_EQ(jsonText(json::Value(settings->object)), jsonText(json::Value(c.management)));
  }
}

// The hosts must come back in the order written, neither sorted nor put in another form; ::1 stays
// without brackets.
TEST(ManagementSettings, AllowedHostsAreReadInTheirOrder) {
  test::TempDir temp;
  auto store = test::openTestStore(temp, "relay");
  auto settings = readManagementSettings(
      *store, {{"listen", "127.0.0.1"}, {"port", 80}, {"allowedHosts", json::Array{"relay.test", "::1", "127.0.0.1"}}},
      ListenPort::saved);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->allowedHosts, (std::vector<std::string>{"relay.test", "::1", "127.0.0.1"}));
}

}  // namespace
}  // namespace tavrin
