// DNS names as the certificates carry them: the subjectAltName extension of a certificate
// request and of a challenge certificate, and the one case of a name (and of an HTTP field name),
// since both compare without regard to ASCII case.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::acme {

// Not critical; the caller frees it. Null when OpenSSL refuses a name.
X509_EXTENSION* dnsNamesExtension(const std::vector<std::string>& names);

std::string asciiLowerCase(std::string_view name);

}  // namespace tavrin::acme
