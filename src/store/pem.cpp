#include "store/pem.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

#include "core/utf8.hpp"

namespace tavrin {
namespace {

struct Block {
  std::string type;
  std::string headers;
  std::string der;
};

// Walks the PEM blocks of a text one at a time; text outside blocks is skipped, as PEM readers do.
class PemReader {
 public:
  explicit PemReader(std::string_view bytes)
      : bytes_(bytes), bio_(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free) {}
  PemReader(const PemReader&) = delete;
  PemReader& operator=(const PemReader&) = delete;
  // The end of the text and every refused parse leave entries on OpenSSL's error queue.
  ~PemReader() { ERR_clear_error(); }

  std::optional<Block> next() {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (!bio_ || PEM_read_bio(bio_.get(), &name, &header, &data, &length) != 1) return std::nullopt;
    Block block{name, header, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(length))};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    consumed_ = bytes_.size() - static_cast<std::size_t>(BIO_pending(bio_.get()));
    return block;
  }

  // What follows the last block read.
  std::string_view rest() const { return bytes_.substr(consumed_); }

 private:
  std::string_view bytes_;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio_;
  std::size_t consumed_ = 0;
};

template <class T, class Parse, class Free>
bool parsesWhole(const std::string& der, Parse parse, Free release) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  T* parsed = parse(&p, static_cast<long>(der.size()));
  if (parsed == nullptr) return false;
  release(parsed);
  return p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
}

// The kinds of key that the TLS peers of both engines can verify a signature of. OpenSSL would load
// others too (DSA, Ed448, RSA-PSS), but then no handshake with those peers succeeds.
bool usableInTLS(const EVP_PKEY* key) {
  int kind = EVP_PKEY_get_base_id(key);
  return kind == EVP_PKEY_RSA || kind == EVP_PKEY_EC || kind == EVP_PKEY_ED25519;
}

bool parsesAsKey(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()))) {
    bool whole = p == end;
    // The structure alone is not enough: the key inside must be one we can use.
    EVP_PKEY* key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    bool usable = key != nullptr && usableInTLS(key);
    EVP_PKEY_free(key);
    if (whole && usable) return true;
  }
  for (int type : {EVP_PKEY_RSA, EVP_PKEY_EC}) {
    auto parse = [type](const unsigned char** q, long n) { return d2i_PrivateKey(type, nullptr, q, n); };
    if (parsesWhole<EVP_PKEY>(der, parse, EVP_PKEY_free)) return true;
  }
  return false;
}

// PEM is text: printable ASCII and line breaks, inside its blocks and around them. Anything else
// (a NUL, other control bytes, bytes above ASCII) means the content is not what it claims to be,
// and would be stored and handed to the engines byte for byte.
bool pemText(std::string_view bytes) {
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 || byte > 0x7e) && byte != '\n' && byte != '\r' && byte != '\t') return false;
  }
  return true;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

bool validCertificates(std::string_view bytes) {
  if (!pemText(bytes)) return false;
  PemReader reader(bytes);
  bool any = false;
  while (auto block = reader.next()) {
    if (block->type != "CERTIFICATE") return false;
    auto parse = [](const unsigned char** p, long n) { return d2i_X509(nullptr, p, n); };
    if (!parsesWhole<X509>(block->der, parse, X509_free)) return false;
    any = true;
  }
  return any && utf8::isBlank(reader.rest());
}

bool validPrivateKey(std::string_view bytes) {
  if (!pemText(bytes)) return false;
  PemReader reader(bytes);
  while (auto block = reader.next()) {
    if (!endsWith(block->type, "PRIVATE KEY")) continue;
    // Encrypted keys cannot be used unattended: PKCS #8 encryption and legacy PEM encryption.
    if (block->type == "ENCRYPTED PRIVATE KEY" || block->headers.find("DEK-Info") != std::string::npos) return false;
    return parsesAsKey(block->der);
  }
  return false;
}

}  // namespace tavrin
