#include "store/tls_fixture.hpp"

#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace tavrin::test {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS fixture: ") + what);
}

std::string pem(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  require(write(bio.get()) == 1, "PEM write");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string selfSigned(EVP_PKEY* key, const char* name) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  require(RAND_bytes(serial, sizeof serial) == 1, "serial");
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key);
  std::string san = std::string("DNS:") + name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  require(X509_sign(cert.get(), key, EVP_sha256()) > 0, "sign");
  return pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
}

std::string pkcs8(EVP_PKEY* key) {
  return pem([&](BIO* b) { return PEM_write_bio_PKCS8PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

// 1024 bits: the key only has to be refused, and larger parameters take seconds to make.
KeyPtr dsaKey() {
  using ContextPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
  ContextPtr paramContext(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* params = nullptr;
  require(paramContext && EVP_PKEY_paramgen_init(paramContext.get()) == 1 &&
              EVP_PKEY_CTX_set_dsa_paramgen_bits(paramContext.get(), 1024) == 1 &&
              EVP_PKEY_paramgen(paramContext.get(), &params) == 1,
          "DSA parameters");
  KeyPtr paramKey(params, EVP_PKEY_free);
  ContextPtr keyContext(EVP_PKEY_CTX_new_from_pkey(nullptr, paramKey.get(), nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  require(keyContext && EVP_PKEY_keygen_init(keyContext.get()) == 1 && EVP_PKEY_keygen(keyContext.get(), &key) == 1,
          "DSA key");
  return KeyPtr(key, EVP_PKEY_free);
}

TLSFixture make() {
  KeyPtr ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  KeyPtr other(EVP_EC_gen("P-256"), EVP_PKEY_free);
  KeyPtr rsa(EVP_RSA_gen(2048), EVP_PKEY_free);
  require(ec && other && rsa, "key generation");
  static unsigned char passphrase[] = "fixture-pass";
  const int passLength = static_cast<int>(sizeof passphrase - 1);
  TLSFixture f;
  f.certificate = selfSigned(ec.get(), "relay.example.com");
  f.otherCertificate = selfSigned(other.get(), "ca.example.com");
  f.pkcs8Key = pkcs8(ec.get());
  f.ecKey = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, ec.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  f.rsaKey = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, rsa.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  f.rsaCertificate = selfSigned(rsa.get(), "relay.example.com");
  f.encryptedPKCS8 = pem([&](BIO* b) {
    return PEM_write_bio_PKCS8PrivateKey(b, ec.get(), EVP_aes_128_cbc(), reinterpret_cast<const char*>(passphrase),
                                         passLength, nullptr, nullptr);
  });
  f.legacyEncrypted = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, rsa.get(), EVP_aes_128_cbc(), passphrase, passLength, nullptr,
                                                nullptr);
  });
  KeyPtr ed25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  require(ed25519 != nullptr, "Ed25519 key generation");
  f.ed25519Key = pkcs8(ed25519.get());
  f.dsaKey = pkcs8(dsaKey().get());
  return f;
}

}  // namespace

const TLSFixture& tlsFixture() {
  static const TLSFixture fixture = make();
  return fixture;
}

}  // namespace tavrin::test
