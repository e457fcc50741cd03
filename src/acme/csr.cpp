/*
 * Builds a PKCS #10 request with OpenSSL: the names become an extension, the first also the common
 * name if it fits, and the whole is signed and returned as DER.
 */
#include "acme/csr.hpp"

#include <openssl/x509.h>

#include <memory>

#include "acme/dns_names.hpp"

namespace tavrin::acme {

Result<std::string> certificateRequest(const EcKey& certificateKey, const std::vector<std::string>& names) {
  if (names.empty()) return failPlain("a certificate request needs a name");
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(X509_REQ_new(), X509_REQ_free);
  // The deleter frees the list together with the extensions in it, so a pushed extension needs no
  // freeing of its own.
  std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)> extensions(
      sk_X509_EXTENSION_new_null(),
      [](STACK_OF(X509_EXTENSION) * list) { sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free); });
  if (!request || !extensions) return failPlain("certificate request: out of memory");
  X509_EXTENSION* altNames = dnsNamesExtension(names);
  // Only a successful push hands altNames to the list; otherwise it is freed here, which does
  // nothing for null.
  if (altNames == nullptr || sk_X509_EXTENSION_push(extensions.get(), altNames) == 0) {
    X509_EXTENSION_free(altNames);
    return failPlain("certificate request: a name OpenSSL refuses");
  }
  // Points into the request, which keeps ownership, so it is not freed.
  X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  const auto* commonName = reinterpret_cast<const unsigned char*>(names.front().c_str());
  // A common name holds at most 64 characters; a longer first name is in the alternative names alone.
  if (names.front().size() <= 64 &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, commonName, -1, -1, 0) != 1) {
    return failPlain("certificate request: the common name is refused");
  }
  // Signing comes last because the signature covers the version, key, names and extensions.
  // Version 0 is how PKCS #10 encodes v1.
  if (X509_REQ_set_version(request.get(), 0) != 1 || X509_REQ_set_pubkey(request.get(), certificateKey.get()) != 1 ||
      X509_REQ_add_extensions(request.get(), extensions.get()) != 1 ||
      X509_REQ_sign(request.get(), certificateKey.get(), EVP_sha256()) <= 0) {
    return failPlain("certificate request: signing failed");
  }
  // The first call only measures. The second writes and moves `out` past the end, hence a pointer
  // separate from the string's own.
  int size = i2d_X509_REQ(request.get(), nullptr);
  if (size <= 0) return failPlain("certificate request: encoding failed");
  std::string der(static_cast<std::size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(request.get(), &out);
  return der;
}

}  // namespace tavrin::acme
