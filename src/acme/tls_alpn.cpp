/*
 * Answers validation handshakes with a certificate made for the name under validation.
 * TlsAlpnResponder::add builds a server context through challengeContext and files it under the
 * lower-case name. In a client-hello callback, answer reads the raw extensions, looks the name up
 * and switches the connection to the context found. The map is shared between those setting up
 * challenges and those handling handshakes, so it is touched only under the mutex. A name must be
 * added before its validation handshake arrives and stays answerable until remove.
 */
#include "acme/tls_alpn.hpp"

#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include "acme/dns_names.hpp"
#include "acme/key.hpp"
#include "core/digest.hpp"
#include "core/tokens.hpp"

namespace tavrin::acme {

namespace {

constexpr const char* kAcmeIdentifierOid = "1.3.6.1.5.5.7.1.31";

// extnValue is the DER of Authorization ::= OCTET STRING (SIZE (32)): tag, length, the digest.
X509_EXTENSION* acmeIdentifierExtension(std::string_view keyAuthorization) {
  // The explicit length 2 takes just the tag and the length byte; 0x20 is 32, the digest's size,
  // so the value has 34 bytes.
  std::string value = std::string("\x04\x20", 2) + sha256(keyAuthorization);
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(OBJ_txt2obj(kAcmeIdentifierOid, 1), ASN1_OBJECT_free);
  std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> data(ASN1_OCTET_STRING_new(),
                                                                             ASN1_OCTET_STRING_free);
  if (!oid || !data ||
      ASN1_OCTET_STRING_set(data.get(), reinterpret_cast<const unsigned char*>(value.data()),
                            static_cast<int>(value.size())) != 1) {
    return nullptr;
  }
  // The 1 marks the extension critical. OpenSSL copies the identifier and data, so the locals can
  // be freed, and the caller owns the result.
  return X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, data.get());
}

// Takes ownership of the extension. X509_add_ext stores a copy, so the argument is freed whether
// or not adding worked, and a null from a failed builder simply counts as not added.
bool addExtension(X509* certificate, X509_EXTENSION* extension) {
  bool added = extension != nullptr && X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

int selectAcmeTls(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
                  unsigned int offeredLength, void*) {
  // Protocol names go with a length byte in front, here 10. The literal is split because the hex
  // escape would otherwise swallow the letters "ac" after it. It is static because the chosen
  // pointer may point into it after the callback returns.
  static constexpr unsigned char wire[] =
      "\x0a"
      "acme-tls/1";
  unsigned char* chosen = nullptr;
  // The size less one leaves out the literal's closing zero. Without an overlap this function
  // still sets its output to a fallback, so only the negotiated result may be accepted.
  if (SSL_select_next_proto(&chosen, outLength, wire, sizeof wire - 1, offered, offeredLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// A big-endian 16-bit length at `at`, or -1 past the end.
int length16(std::string_view bytes, std::size_t at) {
  if (at + 2 > bytes.size()) return -1;
  // The casts keep bytes above 0x7f from being sign-extended; 0x01 0x2c reads as 300.
  return static_cast<unsigned char>(bytes[at]) << 8 | static_cast<unsigned char>(bytes[at + 1]);
}

}  // namespace

Result<net::TlsContext> challengeContext(const std::string& name, std::string_view keyAuthorization) {
  EcKey key = EcKey::generate();
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
  if (!certificate) return failPlain("challenge certificate: out of memory");
  auto serial = randomBytes(16);
  serial[0] &= 0x7f;  // a positive serial number
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serialNumber(BN_bin2bn(serial.data(), 16, nullptr), BN_free);
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  // Version value 2 means X.509 v3, which extensions require. Validity starts a day back to
  // tolerate a peer whose clock is behind. Signing comes last because the signature covers every
  // field set before it, and the chain stops at the first step that fails.
  bool built = X509_set_version(certificate.get(), 2) == 1 && serialNumber &&
               BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(certificate.get())) != nullptr &&
               X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24 * 3600) != nullptr &&
               X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 7 * 24 * 3600) != nullptr &&
               X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) == 1 &&
               X509_set_issuer_name(certificate.get(), subject) == 1 &&
               X509_set_pubkey(certificate.get(), key.get()) == 1 &&
               addExtension(certificate.get(), dnsNamesExtension({name})) &&
               addExtension(certificate.get(), acmeIdentifierExtension(keyAuthorization)) &&
               X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
  if (!built) return failPlain("challenge certificate for " + name + ": OpenSSL refused it");

  net::TlsContext context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  // The context takes its own references to the certificate and key, so both outlive the locals
  // here.
  if (!context || !net::prepareContext(context.get()) ||
      SSL_CTX_use_certificate(context.get(), certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1) {
    return failPlain("challenge context for " + name + ": OpenSSL refused it");
  }
  SSL_CTX_set_alpn_select_cb(context.get(), selectAcmeTls, nullptr);
  return context;
}

// Missing or malformed extensions are not errors: whatever cannot be read leaves its field at the
// default.
HelloRequest readHelloExtensions(std::string_view serverNameExtension, std::string_view alpnExtension) {
  HelloRequest hello;
  // server_name: a 16-bit list length, then entries of a type byte and a 16-bit length.
  if (int listLength = length16(serverNameExtension, 0);
      listLength >= 0 && 2u + listLength <= serverNameExtension.size()) {
    // For the host "a.b" the extension is 00 06, 00, 00 03 and three letters, 8 bytes in all: the
    // entry at 2 ends at 2 + 3 + 3 = 8, just within the list.
    for (std::size_t at = 2; at + 3 <= 2u + listLength;) {
      int entryLength = length16(serverNameExtension, at + 1);
      if (entryLength < 0 || at + 3 + entryLength > 2u + listLength) break;
      if (serverNameExtension[at] == 0) {
        hello.serverName = std::string(serverNameExtension.substr(at + 3, entryLength));
        break;
      }
      at += 3 + entryLength;
    }
  }
  // ALPN: a 16-bit list length, then protocols each with a length byte.
  if (int listLength = length16(alpnExtension, 0); listLength >= 0 && 2u + listLength <= alpnExtension.size()) {
    // A list with "acme-tls/1" alone has length 11: the entry at 2 ends at 2 + 1 + 10 = 13, the
    // list's end. Even an empty entry advances by one, so the loop ends.
    for (std::size_t at = 2; at < 2u + listLength;) {
      std::size_t protocolLength = static_cast<unsigned char>(alpnExtension[at]);
      if (at + 1 + protocolLength > 2u + listLength) break;
      if (alpnExtension.substr(at + 1, protocolLength) == kAcmeTlsProtocol) hello.offersAcmeTls = true;
      at += 1 + protocolLength;
    }
  }
  return hello;
}

HelloRequest readClientHello(SSL* ssl) {
  auto extension = [ssl](unsigned type) {
    const unsigned char* data = nullptr;
    std::size_t length = 0;
    // An absent extension becomes an empty view, which the reader skips because it has no room for
    // a length. The views point into OpenSSL's memory for the hello, while the result holds
    // copies.
    if (SSL_client_hello_get0_ext(ssl, type, &data, &length) != 1) return std::string_view();
    return std::string_view(reinterpret_cast<const char*>(data), length);
  };
  return readHelloExtensions(extension(TLSEXT_TYPE_server_name),
                             extension(TLSEXT_TYPE_application_layer_protocol_negotiation));
}

Result<void> TlsAlpnResponder::add(const std::string& name, std::string_view keyAuthorization) {
  // Built before taking the lock, so making a key and signing do not hold up lookups by running
  // handshakes. Adding a name again replaces its context.
  auto context = challengeContext(name, keyAuthorization);
  if (!context) return fail(context.error());
  std::lock_guard lock(mutex_);
  contexts_[asciiLowerCase(name)] = *context;
  return {};
}

void TlsAlpnResponder::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  contexts_.erase(asciiLowerCase(name));
}

net::TlsContext TlsAlpnResponder::contextFor(const HelloRequest& hello) const {
  if (!hello.offersAcmeTls) return nullptr;
  std::lock_guard lock(mutex_);
  auto found = contexts_.find(asciiLowerCase(hello.serverName));
  // Returns a reference-counted copy, so the context stays alive for the caller even if remove
  // runs once the lock is released.
  return found == contexts_.end() ? nullptr : found->second;
}

HelloAnswer TlsAlpnResponder::answer(SSL* ssl) const {
  HelloRequest hello = readClientHello(ssl);
  if (!hello.offersAcmeTls) return HelloAnswer::notChallenge;
  net::TlsContext context = contextFor(hello);
  // The connection holds its own reference to the context it is switched to.
  if (!context || SSL_set_SSL_CTX(ssl, context.get()) == nullptr) return HelloAnswer::noSuchChallenge;
  return HelloAnswer::answered;
}

}  // namespace tavrin::acme
