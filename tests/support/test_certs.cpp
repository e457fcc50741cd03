/*
 * Makes a small set of keys and certificates with OpenSSL and writes them as PEM files for tests
 * to use. One self-made authority signs a server and a client certificate; beside them stand files
 * meant to mismatch. testCerts() builds the set on its first call and hands the same one to every
 * later caller in the process. Smart pointers own the OpenSSL objects, and only text and paths
 * leave this code.
 */
#include "support/test_certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::test {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key newKey() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);  // fast to make, unlike RSA
  if (!key) throw std::runtime_error("key generation failed");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  // The context tells OpenSSL which certificates the value text may refer to; no configuration
  // database is attached.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("bad extension");
  // X509_add_ext stores a copy, so the original is freed here; -1 places it last.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

enum class Role { ca, server, client };

// Signed by `issuerKey` under `issuer`'s name, or self-signed when issuer is null.
Cert newCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, Role role, long serial) {
  Cert cert(X509_new(), X509_free);
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which allows for clocks that differ a little, until 7 days (604800
  // seconds) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // Must follow the subject name: a self-signed certificate copies its own subject as issuer, and
  // that would still be empty earlier.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (role == Role::ca) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    // Clients match the name or address they connect to against this list, so the server
    // certificate serves both relay.test and 127.0.0.1.
    if (role == Role::server) addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:relay.test,IP:127.0.0.1");
    addExtension(cert.get(), signer, NID_ext_key_usage, role == Role::server ? "serverAuth" : "clientAuth");
  }
  // Signing comes last because the signature covers all the fields set above; a later change would
  // make it invalid.
  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) throw std::runtime_error("sign failed");
  return cert;
}

std::string certPem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied out before the BIO is
  // freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string keyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher and no passphrase: the key is written unencrypted and can be loaded without a
  // prompt.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

TestCerts make(const TempDir& dir) {
  Key caKey = newKey();
  Cert ca = newCert(caKey.get(), "Tavrin Test CA", nullptr, nullptr, Role::ca, 1);
  Key serverKey = newKey();
  Cert server = newCert(serverKey.get(), kServerName, ca.get(), caKey.get(), Role::server, 2);
  Key clientKey = newKey();
  Cert client = newCert(clientKey.get(), "test client", ca.get(), caKey.get(), Role::client, 3);
  Key otherKey = newKey();
  // Carries the same common name and server role as the real one but signs itself, so a client
  // trusting only the test authority refuses it because of its issuer, not its name.
  Cert other = newCert(otherKey.get(), kServerName, nullptr, nullptr, Role::server, 4);
  // An Ed25519 key, where the others are P-256, so it differs from them in type and not just in
  // value.
  Key otherTypeKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!otherTypeKey) throw std::runtime_error("key generation failed");

  TestCerts certs;
  certs.caPem = certPem(ca.get());
  certs.otherPem = certPem(other.get());
  certs.caFile = dir / "ca.crt";
  certs.serverCert = dir / "server.crt";
  certs.serverKey = dir / "server.key";
  certs.clientCert = dir / "client.crt";
  certs.clientKey = dir / "client.key";
  certs.otherCert = dir / "other.crt";
  certs.otherKey = dir / "other.key";
  certs.otherTypeKey = dir / "other-type.key";
  certs.notACert = dir / "not-a-cert.crt";
  writeFile(certs.caFile, certs.caPem);
  // The server's own certificate must come first in a chain file, followed by its issuer.
  writeFile(certs.serverCert, certPem(server.get()) + certs.caPem);
  writeFile(certs.serverKey, keyPem(serverKey.get()));
  writeFile(certs.clientCert, certPem(client.get()));
  writeFile(certs.clientKey, keyPem(clientKey.get()));
  writeFile(certs.otherCert, certs.otherPem);
  writeFile(certs.otherKey, keyPem(otherKey.get()));
  writeFile(certs.otherTypeKey, keyPem(otherTypeKey.get()));
  // Well-formed PEM holding a private key, so a loader finds no certificate in it although the
  // file is readable.
  writeFile(certs.notACert, keyPem(otherKey.get()));
  return certs;
}

}  // namespace

const TestCerts& testCerts() {
  // Declared before `certs`, which needs the folder while it is built. Both last until the process
  // exits, so the paths stay valid for all its tests.
  static const TempDir dir;
  static const TestCerts certs = make(dir);
  return certs;
}

std::string opensslFingerprint(const std::string& pemFile) {
  ProcessResult printed = runProcess({"/usr/bin/openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", pemFile});
  // Keeps what follows the equals sign: "...=AB:CD:..." becomes "ABCD...", 64 hex digits for
  // SHA-256. With no equals sign, npos + 1 wraps to 0 and the whole output is kept, so a command
  // that printed nothing gives empty text.
  std::string hex = printed.out.substr(printed.out.find('=') + 1);
  std::erase(hex, ':');
  std::erase(hex, '\n');
  return hex;
}

}  // namespace tavrin::test
