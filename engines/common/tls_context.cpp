#include "engines/common/tls_context.hpp"

#include <openssl/x509v3.h>

#include <mutex>

#include "core/ip.hpp"
#include "core/tls_groups.hpp"

namespace tavrin::engines {
namespace {

// The newest session a client context's server handed out, kept with the context itself. It is
// touched once per handshake, by whichever reactor makes it.
struct KeptSession {
  std::mutex mu;
  SSL_SESSION* session = nullptr;
  ~KeptSession() {
    if (session != nullptr) SSL_SESSION_free(session);
  }
};

void freeKeptSession(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<KeptSession*>(pointer); }

int keptSessionIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeKeptSession);
  return index;
}

KeptSession* keptSessionOf(SSL* ssl) {
  return static_cast<KeptSession*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), keptSessionIndex()));
}

// Called for each ticket of a verified handshake (a failed verification ends the handshake first).
int keepNewSession(SSL* ssl, SSL_SESSION* session) {
  KeptSession* kept = keptSessionOf(ssl);
  if (kept == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return 0;
  std::lock_guard<std::mutex> hold(kept->mu);
  if (kept->session != nullptr) SSL_SESSION_free(kept->session);
  kept->session = session;
  return 1;  // the reference is ours now
}

}  // namespace

bool prepareContext(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Idle connections give their record buffers back; writes may complete in parts.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One receive takes whatever has arrived, up to four full records, instead of a record header
  // and then its body. Bytes read ahead count as buffered (SSL_has_pending), which a reader checks
  // before it waits on the socket; the larger buffer goes back, like any, when idle.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, 4 * (SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD));
  // Every peer of ours offers X25519; should OpenSSL refuse the list, the machine's order stays.
  (void)setKeyExchangeOrder(ctx);
  // TLS 1.3 suites in our order, which a client's offer carries: AES-128-GCM first, as cheaper
  // per byte than AES-256 and with a key schedule on SHA-256 (which processors compute in
  // hardware) instead of SHA-384. A server takes its client's order.
  return SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") == 1;
}

bool prepareServerSessions(SSL_CTX* ctx) {
  // The context name lets sessions resume where client certificates are required.
  static constexpr unsigned char sessionContext[] = "tavrin";
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return SSL_CTX_set_num_tickets(ctx, 1) == 1 &&
         SSL_CTX_set_session_id_context(ctx, sessionContext, sizeof sessionContext - 1) == 1;
}

bool keepClientSessions(SSL_CTX* ctx) {
  auto* kept = new KeptSession;
  if (SSL_CTX_set_ex_data(ctx, keptSessionIndex(), kept) != 1) {
    delete kept;
    return false;
  }
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, keepNewSession);
  return true;
}

void offerKeptSession(SSL* ssl) {
  KeptSession* kept = keptSessionOf(ssl);
  if (kept == nullptr) return;
  std::lock_guard<std::mutex> hold(kept->mu);
  if (kept->session != nullptr && SSL_SESSION_is_resumable(kept->session) == 1) SSL_set_session(ssl, kept->session);
}

bool expectPeerName(SSL* ssl, const std::string& peerName) {
  if (peerName.empty()) return true;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (parseIP(peerName)) return X509_VERIFY_PARAM_set1_ip_asc(param, peerName.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, peerName.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, peerName.c_str(), peerName.size()) == 1;
}

}  // namespace tavrin::engines
