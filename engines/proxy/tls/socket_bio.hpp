// An OpenSSL BIO over a non-blocking socket whose writes never raise SIGPIPE
// and reports end of stream, so a peer that closes without close_notify reads as a plain end.
#pragma once

#include <openssl/bio.h>

#include "platform/socket.hpp"

namespace tavrin::proxy {

// The BIO does not own the descriptor.
BIO* newSocketBio(platform::NativeSocket fd);

}  // namespace tavrin::proxy
