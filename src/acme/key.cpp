#include "acme/key.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <array>
#include <cstdlib>

#include "core/digest.hpp"
#include "core/tokens.hpp"

namespace tavrin::acme {

namespace {

// A coordinate as the JWK carries it: big-endian, padded to the curve's 32 bytes.
std::string coordinate(const EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  std::array<unsigned char, 32> bytes{};
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1 || BN_bn2binpad(value, bytes.data(), bytes.size()) < 0) {
    BN_free(value);
    std::abort();  // a P-256 key always has both coordinates of 32 bytes
  }
  BN_free(value);
  return base64URL(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool isP256(const EVP_PKEY* key) {
  char group[64] = {};
  return EVP_PKEY_is_a(key, "EC") &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) == 1 &&
         std::string_view(group) == "prime256v1";
}

}  // namespace

EcKey EcKey::generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) std::abort();  // only a broken OpenSSL cannot make a P-256 key
  return EcKey(key);
}

Result<EcKey> EcKey::fromPem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return failPlain("not a PEM private key");
  EcKey out(key);
  if (!isP256(key)) return failPlain("the key is not ECDSA P-256");
  return out;
}

std::string EcKey::privatePem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

json::Object EcKey::jwk() const {
  return json::Object{{"crv", "P-256"},
                      {"kty", "EC"},
                      {"x", coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X)},
                      {"y", coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y)}};
}

std::string jwkThumbprint(const json::Object& jwk) {
  // The object's members iterate in byte order and compact text has no white space: the
  // canonical form RFC 7638 hashes.
  return base64URL(sha256(jsonText(jwk)));
}

std::string EcKey::thumbprint() const {
  return jwkThumbprint(jwk());
}

std::string keyAuthorization(std::string_view token, const EcKey& accountKey) {
  return std::string(token) + "." + accountKey.thumbprint();
}

}  // namespace tavrin::acme
