// Proofs of the shared token: HMAC-SHA256 keyed with the token over a purpose label, a nonce the
// server chose for this connection and the fields the proof vouches for. The token itself never
// travels; a proof is worthless on any other connection, and a heartbeat proof also binds its
// sequence number, so recorded proofs cannot be replayed.
#pragma once

#include <cstdint>
#include <string_view>

#include "engines/forward/wire/messages.hpp"

namespace tavrin::forward::wire {

Nonce freshNonce();

Proof loginProof(std::string_view token, const Nonce& nonce, std::string_view user, std::string_view clientId);
Proof pingProof(std::string_view token, const Nonce& loginNonce, std::string_view sessionId, std::uint64_t seq);
Proof workConnProof(std::string_view token, const Nonce& nonce, std::string_view sessionId);

// Constant time, so a wrong proof says nothing about how close it came.
bool sameProof(const Proof& a, const Proof& b);

}  // namespace tavrin::forward::wire
