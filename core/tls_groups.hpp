// The key exchange and the suites of every TLS endpoint of the program, in our order rather than
// the machine's (a system-wide OpenSSL configuration may put the costly P-384 first, or let other
// suites in): X25519, which costs a fraction of the NIST curves, then those for peers without it.
#pragma once

#include <openssl/ssl.h>

namespace tavrin {

// False when OpenSSL refuses the list; the context then keeps its previous order.
bool setKeyExchangeOrder(SSL_CTX* context);

// A client's TLS 1.3 suites in our order, which its offer carries; its TLS 1.2 suites stay the
// library's, so that it still reaches an older server. False when OpenSSL refuses the list.
bool setClientSuites(SSL_CTX* context);

// What every listener accepts, whatever its certificate's key: in TLS 1.2 only an ephemeral
// elliptic-curve key exchange (a recorded connection stays unreadable to whoever later obtains
// the certificate's key) with an AEAD suite (no CBC, with its padding oracles); in TLS 1.3 the same
// suites a client of ours offers. False when OpenSSL refuses a list; the context must not serve.
bool setServerSuites(SSL_CTX* context);

}  // namespace tavrin
