// The share link of one user of the relay's proxy, from the saved document and its secrets: the
// public host (the document's publicHost, else the proxy's TLS name), the inbound's port, the
// user's identity, and a pin of the certificate to trust when no public authority signed the
// proxy's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "share/share_link.hpp"
#include "store/store.hpp"

namespace tavrin {

// Refused with unknownUser (404) for a name the document has no user of, and with
// shareUnavailable (409) on the connector; a saved document that does not validate gives its own
// refusal.
Result<ShareLink> relayShareLink(const Store& store, std::string_view user);

// Whom an app trusts: the system's public authorities, or (for tests) the given PEM roots.
struct TrustRoots {
  std::optional<std::string> pem;
};

// The SHA-256 (upper-case hex) of the certificate an app must trust to reach `serverName` with
// this chain: nothing when the chain verifies for that name against `roots`; otherwise its last
// certificate (the private CA, or the self-signed certificate itself).
Result<std::optional<std::string>> privateAnchorPin(std::string_view chainPEM, std::string_view serverName,
                                                    const TrustRoots& roots);

// What an app meets in this chain: whether its first certificate names `serverName`, and whether
// `roots` vouch for the chain whatever it names.
struct ChainFacts {
  bool names = false;
  bool trusted = false;
};
Result<ChainFacts> chainFacts(std::string_view chainPEM, std::string_view serverName, const TrustRoots& roots);

}  // namespace tavrin
