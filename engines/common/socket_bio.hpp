// An OpenSSL BIO over a connected non-blocking socket. Writes never raise SIGPIPE, and a peer's
// end of stream is reported as such (BIO_eof), so the TLS library can tell it from an error. It
// reads and writes the kernel directly: no copy through memory BIOs.
#pragma once

#include <openssl/bio.h>

#include "engines/common/socket_calls.hpp"

namespace tavrin::engines {

// Does not own the descriptor. Null when OpenSSL is out of memory.
BIO* newSocketBio(NativeSocket fd);

}  // namespace tavrin::engines
