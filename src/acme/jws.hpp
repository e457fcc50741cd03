// The signed body of every ACME request (RFC 8555 section 6.2): a JWS in flattened JSON form,
// ES256 over the account key, its protected header naming the nonce and the request's URL, and
// the key itself as a JWK until the server has given the account a URL (kid).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "acme/key.hpp"
#include "core/json.hpp"

namespace tavrin::acme {

struct JwsHeader {
  std::string nonce;
  std::string url;
  std::string kid;  // empty: the header carries the key as "jwk" instead
};

// {"payload":...,"protected":...,"signature":...}; no payload is a POST-as-GET (an empty payload).
std::string signedRequest(const EcKey& key, const JwsHeader& header, const std::optional<json::Value>& payload);

// ES256: the signature as r || s, each 32 bytes big-endian (RFC 7518 section 3.4), not DER.
std::string signES256(const EcKey& key, std::string_view signingInput);

}  // namespace tavrin::acme
