/*
 * Checks that serverTLS and clientTLS accept matching certificate files and refuse bad ones with
 * an error that begins with the file to blame. The tests take their good files from testCerts and
 * swap in one wrong path at a time. Both look at the start of the error text, so its opening words
 * are part of what is tested.
 */
#include <gtest/gtest.h>

#include <string>

#include "engines/forward/tls.hpp"
#include "support/test_certs.hpp"

namespace tavrin::forward {
namespace {

using tavrin::test::kServerName;
using tavrin::test::testCerts;

TEST(ServerTLS, BuildsFromMatchingCertificateAndKey) {
  const auto& c = testCerts();
  EXPECT_TRUE(serverTLS({true, c.serverCert, c.serverKey, ""}));
  EXPECT_TRUE(serverTLS({true, c.serverCert, c.serverKey, c.caFile}));
}

TEST(ServerTLS, RefusalNamesTheFileAtFault) {
  const auto& c = testCerts();
  struct Case {
    const char* what;
    ServerTLSConfig tls;
    std::string expectedStart;
  };
  // The two "does not belong" rows name both files, key first.
  const Case cases[] = {
      {"missing certificate", {true, "/nonexistent/a.crt", c.serverKey, ""}, "certificate file /nonexistent/a.crt"},
      {"key as certificate", {true, c.serverKey, c.serverKey, ""}, "certificate file " + c.serverKey},
      {"missing key", {true, c.serverCert, "/nonexistent/a.key", ""}, "key file /nonexistent/a.key"},
      {"key of another certificate", {true, c.serverCert, c.otherKey, ""},
       "key file " + c.otherKey + " does not belong to certificate file " + c.serverCert},
      {"key of another type", {true, c.serverCert, c.otherTypeKey, ""},
       "key file " + c.otherTypeKey + " does not belong to certificate file " + c.serverCert},
      {"CA file holding a key only", {true, c.serverCert, c.serverKey, c.serverKey},
       "trusted CA file " + c.serverKey},
  };
  for (const Case& k : cases) {
    auto r = serverTLS(k.tls);
    // Must stop here on success, since the next line reads an error that would not exist.
    ASSERT_FALSE(r) << k.what;
    // rfind with position 0 can match only at the start, so a result of 0 means the text has this
    // prefix.
    EXPECT_EQ(r.error().text().rfind(k.expectedStart, 0), 0u) << k.what << ": " << r.error().text();
  }
}

TEST(ClientTLS, NeedsAReadableCertificateAsTrustedCA) {
  const auto& c = testCerts();
  EXPECT_TRUE(clientTLS({true, kServerName, c.caFile}));
  // The first path does not exist; the second exists but holds a key and no certificate.
  for (const std::string& bad : {std::string("/nonexistent/ca.crt"), c.serverKey}) {
    auto r = clientTLS({true, kServerName, bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text().rfind("trusted CA file " + bad, 0), 0u) << r.error().text();
  }
}

}  // namespace
}  // namespace tavrin::forward
