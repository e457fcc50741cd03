// An OpenSSL BIO over a non-blocking socket that never raises SIGPIPE (writes use MSG_NOSIGNAL)
// and reports end of stream, so a peer that closes without close_notify reads as a plain end.
#pragma once

#include <openssl/bio.h>

namespace tavrin::proxy {

// The BIO does not own the descriptor.
BIO* newSocketBio(int fd);

}  // namespace tavrin::proxy
