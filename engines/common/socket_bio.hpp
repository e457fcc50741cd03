// An OpenSSL BIO over a connected non-blocking socket. Writes never raise SIGPIPE, and a peer's
// end of stream is reported as such (BIO_eof), so the TLS library can tell it from an error. It
// reads and writes the kernel directly: no copy through memory BIOs.
#pragma once

#include <openssl/bio.h>

#include <string>

#include "net/socket_calls.hpp"

namespace tavrin::engines {

// Does not own the descriptor. Null when OpenSSL is out of memory.
// Written bytes are gathered until a flush (BIO_flush, which the TLS library also calls after each
// handshake flight and alert), so the records of one write leave together. `replay` holds bytes
// someone else already took from the socket (a ClientHello read to route the connection): they
// are read first, and BIO_pending counts what is left of them.
BIO* newSocketBio(net::NativeSocket fd, std::string replay = {});
// Gives the gathering buffer back when nothing waits in it.
void releaseIdleGather(BIO* bio);

}  // namespace tavrin::engines
