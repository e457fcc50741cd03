// What the log, the status and the page say of a certificate, and what its renewal is scheduled
// from: read from the first certificate of a PEM chain.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin::acme {

struct CertificateFacts {
  std::string issuer;              // the issuer's distinguished name, RFC 2253 form
  std::vector<std::string> names;  // the DNS names of its subjectAltName
  std::chrono::system_clock::time_point notBefore;
  std::chrono::system_clock::time_point notAfter;
};

Result<CertificateFacts> readCertificateFacts(std::string_view chainPem);

}  // namespace tavrin::acme
