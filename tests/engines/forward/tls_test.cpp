#include <gtest/gtest.h>

#include <string>

#include "engines/forward/test_certs.hpp"
#include "engines/forward/tls.hpp"

namespace tavrin::forward {
namespace {

using test::testCerts;

TEST(ServerTLS, BuildsFromMatchingCertificateAndKey) {
  const auto& c = testCerts();
  EXPECT_TRUE(serverTLS({true, c.serverCertFile, c.serverKeyFile, ""}));
  EXPECT_TRUE(serverTLS({true, c.serverCertFile, c.serverKeyFile, c.caFile}));
}

TEST(ServerTLS, RefusalNamesTheFileAtFault) {
  const auto& c = testCerts();
  struct Case {
    const char* what;
    ServerTLSConfig tls;
    std::string expectedStart;
  };
  const Case cases[] = {
      {"missing certificate", {true, "/nonexistent/a.crt", c.serverKeyFile, ""}, "certificate file /nonexistent/a.crt"},
      {"key as certificate", {true, c.serverKeyFile, c.serverKeyFile, ""}, "certificate file " + c.serverKeyFile},
      {"missing key", {true, c.serverCertFile, "/nonexistent/a.key", ""}, "key file /nonexistent/a.key"},
      {"key of another certificate", {true, c.serverCertFile, c.otherKeyFile, ""},
       "key file " + c.otherKeyFile},
      {"CA file holding a key only", {true, c.serverCertFile, c.serverKeyFile, c.serverKeyFile},
       "trusted CA file " + c.serverKeyFile},
  };
  for (const Case& k : cases) {
    auto r = serverTLS(k.tls);
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error().text().rfind(k.expectedStart, 0), 0u) << k.what << ": " << r.error().text();
  }
}

TEST(ClientTLS, NeedsAReadableCertificateAsTrustedCA) {
  const auto& c = testCerts();
  EXPECT_TRUE(clientTLS({true, test::kServerName, c.caFile}));
  for (const std::string& bad : {std::string("/nonexistent/ca.crt"), c.serverKeyFile}) {
    auto r = clientTLS({true, test::kServerName, bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text().rfind("trusted CA file " + bad, 0), 0u) << r.error().text();
  }
}

}  // namespace
}  // namespace tavrin::forward
