// Checks of PEM content before it is imported or trusted.
#pragma once

#include <string_view>

namespace tavrin {

// Both refuse content that is not text (printable ASCII, tabs and line breaks) anywhere.
// One or more CERTIFICATE blocks that all parse as X.509, and nothing but white space after them.
bool validCertificates(std::string_view bytes);
// The first private-key block is unencrypted and parses as PKCS #8, PKCS #1 (RSA) or SEC 1 (EC),
// and holds an RSA, EC or Ed25519 key.
bool validPrivateKey(std::string_view bytes);

}  // namespace tavrin
