// An OpenSSL BIO over a connected socket that sends with MSG_NOSIGNAL: a write to a peer that has
// gone away fails with EPIPE instead of raising SIGPIPE, whatever the host process did with its
// signals (OpenSSL's own socket BIO sends without the flag). It does not own the descriptor.
#pragma once

#include <openssl/bio.h>

namespace tavrin::forward::detail {

// Null when OpenSSL is out of memory.
BIO* newSocketBio(int fd);

}  // namespace tavrin::forward::detail
