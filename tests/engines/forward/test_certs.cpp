/*
 * Runs the openssl command line to fill one temporary directory with keys and certificates, and
 * hands out their paths. make creates the CA first, because signing the server's request reads
 * both ca.crt and ca.key. The first testCerts call does this work, and later calls return the same
 * paths.
 */
#include "engines/forward/test_certs.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::forward::test {

namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = tavrin::test::runProcess(argv);
  // ASSERT_EQ needs a void function, and on failure it returns from this one only, not from the
  // caller.
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// A self-signed CA with an EC key: quick to make, unlike RSA.
void makeCA(const std::string& cert, const std::string& key, const std::string& name) {
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
           "-out", cert, "-days", "2", "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign"});
}

TestCerts make(const tavrin::test::TempDir& dir) {
  TestCerts c{dir / "ca.crt", dir / "server.crt", dir / "server.key", dir / "other-ca.crt", dir / "other.key"};
  makeCA(c.caFile, dir / "ca.key", "Test CA");
  makeCA(c.otherCaFile, c.otherKeyFile, "Other CA");
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           c.serverKeyFile, "-out", dir / "server.csr", "-subj", std::string("/CN=") + kServerName});
  // The names a client checks come from this extension file, given to the signing step below.
  tavrin::test::writeFile(dir / "server.ext", std::string("subjectAltName=DNS:") + kServerName + ",IP:127.0.0.1\n");
  openssl({"x509", "-req", "-in", dir / "server.csr", "-CA", c.caFile, "-CAkey", dir / "ca.key", "-CAcreateserial",
           "-out", c.serverCertFile, "-days", "2", "-extfile", dir / "server.ext"});
  return c;
}

}  // namespace

const TestCerts& testCerts() {
  // dir comes first because make writes into it; both statics last until the process exits.
  static const auto dir = std::make_unique<tavrin::test::TempDir>();
  static const TestCerts certs = make(*dir);
  return certs;
}

}  // namespace tavrin::forward::test
