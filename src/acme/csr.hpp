// The certificate request an order is finalized with (RFC 8555 section 7.4): PKCS #10, signed by
// the certificate's key, the names as subjectAltName DNS entries (the first also the subject's
// common name, which some servers still show).
#pragma once

#include <string>
#include <vector>

#include "acme/key.hpp"
#include "core/error.hpp"

namespace tavrin::acme {

// DER bytes; the order's "csr" member is their base64url.
Result<std::string> certificateRequest(const EcKey& certificateKey, const std::vector<std::string>& names);

}  // namespace tavrin::acme
