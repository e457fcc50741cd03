/*
 * Tells the operator what clients will hold against the proxy's certificate, without stopping the
 * command. A chain that cannot be examined gives that error as its only warning; otherwise name
 * and trust are judged separately, so both warnings can appear.
 */
#include "cli/pair/proxy_certificate_warnings.hpp"

#include <iostream>

#include "share/relay_share.hpp"

namespace tavrin::cli {

std::vector<std::string> proxyCertificateWarnings(std::string_view chainPEM, std::string_view tlsName,
                                                  const std::optional<std::string>& untrustedHint) {
  // The system's authorities, as a phone's: OpenSSL's default paths (SSL_CERT_FILE may name others).
  auto facts = chainFacts(chainPEM, tlsName, TrustRoots{});
  if (!facts) return {facts.error().text()};
  std::vector<std::string> warnings;
  if (!facts->names) {
    warnings.push_back("the proxy's certificate does not name " + std::string(tlsName) +
                       ": the connector and the apps will refuse it");
  }
  // The hint is joined directly to the sentence, so the caller supplies its leading comma.
  if (!facts->trusted && untrustedHint) {
    warnings.push_back("no public authority vouches for the proxy's certificate" + *untrustedHint);
  }
  return warnings;
}

void printWarnings(const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) std::cerr << "warning: " << warning << "\n";
  std::cerr << std::flush;
}

}  // namespace tavrin::cli
