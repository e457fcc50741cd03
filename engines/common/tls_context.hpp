// What every TLS context of the engines shares, whichever engine and side builds it: TLS 1.2 or
// later, no renegotiation or compression, buffers given back when idle, read-ahead, X25519 and
// AES-128-GCM first; a client context keeps the newest session its server handed out so that
// the next connection resumes (no certificate sent, parsed and verified again); and the one
// check of the server's name.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace tavrin::engines {

// False when OpenSSL refuses a setting.
bool prepareContext(SSL_CTX* context);
// A server context: one resumption ticket per connection instead of two (a client resumes with
// the newest), sessions kept in tickets, not in a cache.
bool prepareServerSessions(SSL_CTX* context);
// A client context: keeps the newest resumable session of a verified handshake.
bool keepClientSessions(SSL_CTX* context);
// Before a client handshake: offers the kept session, if the context keeps one.
void offerKeptSession(SSL* ssl);

// The certificate must name `peerName`: an address as an IP entry, a name as a DNS name, where a
// wildcard stands only for a whole left-most label ("*.example.com", never "w*.example.com").
// A name, not an address, goes into the server name indication. An empty name checks nothing
// beyond the chain (a server side). False when OpenSSL refuses the name.
bool expectPeerName(SSL* ssl, const std::string& peerName);

}  // namespace tavrin::engines
