// What the connector or an app would refuse about the proxy's certificate, said by pair and check
// before either of them meets it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::cli {

// A line for a certificate that does not name `tlsName`; and, when `untrustedHint` is given, one
// for a certificate no public authority vouches for, ending with that hint (what the operator
// has not given yet). A file that holds no certificate is said too.
std::vector<std::string> proxyCertificateWarnings(std::string_view chainPEM, std::string_view tlsName,
                                                  const std::optional<std::string>& untrustedHint);

// Each as "warning: ..." on standard error.
void printWarnings(const std::vector<std::string>& warnings);

}  // namespace tavrin::cli
