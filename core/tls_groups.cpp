#include "core/tls_groups.hpp"

namespace tavrin {
namespace {

// AES-128-GCM first, as cheaper per byte than AES-256 and with a key schedule on SHA-256 (which
// processors compute in hardware) instead of SHA-384. A server takes its client's order.
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// The TLS 1.2 counterparts of the suites above, for ECDSA and RSA certificates alike; named one
// by one, as a pattern such as "ECDHE+AESGCM" would also take in whatever a later library adds.
constexpr const char* kTls12ServerSuites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

bool setTls13Suites(SSL_CTX* context) { return SSL_CTX_set_ciphersuites(context, kTls13Suites) == 1; }

}  // namespace

bool setKeyExchangeOrder(SSL_CTX* context) {
  return SSL_CTX_set1_groups_list(context, "X25519:P-256:P-384:P-521") == 1;
}

bool setClientSuites(SSL_CTX* context) { return setTls13Suites(context); }

bool setServerSuites(SSL_CTX* context) {
  return SSL_CTX_set_cipher_list(context, kTls12ServerSuites) == 1 && setTls13Suites(context);
}

}  // namespace tavrin
