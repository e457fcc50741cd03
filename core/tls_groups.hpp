// The key exchange of every TLS endpoint of the program, in our order rather than the machine's
// (a system-wide OpenSSL configuration may put the costly P-384 first): X25519, which costs a
// fraction of the NIST curves, then those for peers without it.
#pragma once

#include <openssl/ssl.h>

namespace tavrin {

// False when OpenSSL refuses the list; the context then keeps its previous order.
bool setKeyExchangeOrder(SSL_CTX* context);

}  // namespace tavrin
