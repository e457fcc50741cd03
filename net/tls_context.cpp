#include "net/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "core/ip.hpp"
#include "core/tls_groups.hpp"

namespace tavrin::net {
namespace {

// The newest session a client context's server handed out, kept with the context itself. It is
// touched once per handshake, by whichever reactor makes it.
struct KeptSession {
  std::mutex mu;
  SSL_SESSION* session = nullptr;
  std::string peer;  // the name or address the session's certificate was checked for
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

// The name or address a client connection checks its server's certificate for (see expectPeerName).
std::string checkedPeerOf(SSL* ssl) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0); host != nullptr) return host;
  std::unique_ptr<char, void (*)(void*)> ip(X509_VERIFY_PARAM_get1_ip_asc(param), [](void* p) { OPENSSL_free(p); });
  return ip ? std::string(ip.get()) : std::string();
}

// Called for each ticket of a verified handshake (a failed verification ends the handshake first).
int keepNewSession(SSL* ssl, SSL_SESSION* session) {
  KeptSession* kept = keptSessionOf(ssl);
  if (kept == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return 0;
  std::string peer = checkedPeerOf(ssl);
  std::lock_guard<std::mutex> hold(kept->mu);
  if (kept->session != nullptr) SSL_SESSION_free(kept->session);
  kept->session = session;
  kept->peer = std::move(peer);
  return 1;  // the reference is ours now
}

// The first error OpenSSL queued, which names the cause (those after it name the calls it passed
// through, e.g. "PEM lib"); a file that cannot be opened gives the system's text. The queue is
// left empty.
std::unexpected<TlsFailure> failAt(TlsStep step) {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  std::string reason = "unknown error";
  if (first != 0 && ERR_SYSTEM_ERROR(first)) {
    reason = std::generic_category().message(ERR_GET_REASON(first));
  } else if (const char* text = first != 0 ? ERR_reason_error_string(first) : nullptr; text != nullptr) {
    reason = text;
  }
  return std::unexpected(TlsFailure{step, std::move(reason)});
}

// `setSuites` is the side's own: setServerSuites or setClientSuites.
TlsContextResult newContext(const SSL_METHOD* method, bool (*setSuites)(SSL_CTX*)) {
  ERR_clear_error();
  TlsContext ctx(SSL_CTX_new(method), SSL_CTX_free);
  if (!ctx || !prepareContext(ctx.get()) || !setSuites(ctx.get())) return failAt(TlsStep::setup);
  return ctx;
}

// OpenSSL's default would ask for a passphrase on the terminal; an encrypted key does not load.
int noPassphrase(char*, int, int, void*) { return -1; }

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key readKey(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), BIO_free);
  return Key(file ? PEM_read_bio_PrivateKey(file.get(), nullptr, noPassphrase, nullptr) : nullptr, EVP_PKEY_free);
}

// Every certificate of the text joins the trusted roots; false when it holds none.
bool addRoots(SSL_CTX* ctx, const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> text(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!text) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(text.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  if (added == 0) return false;  // the queue says why the first read failed
  ERR_clear_error();               // the end of the text reads as an error
  return true;
}

bool loadTrust(SSL_CTX* ctx, const ClientTrust& trust) {
  switch (trust.source) {
    case ClientTrust::Source::systemStore:
      return SSL_CTX_set_default_verify_paths(ctx) == 1;
    case ClientTrust::Source::caFile:
      return SSL_CTX_load_verify_file(ctx, trust.value.c_str()) == 1;
    case ClientTrust::Source::pemText:
      return addRoots(ctx, trust.value);
  }
  return false;
}

}  // namespace

TlsContextResult buildServerContext(const ServerTlsFiles& files) {
  TlsContextResult made = newContext(TLS_server_method(), setServerSuites);
  if (!made) return made;
  SSL_CTX* ctx = made->get();
  if (SSL_CTX_use_certificate_chain_file(ctx, files.certificateChainFile.c_str()) != 1) return failAt(TlsStep::certificateChain);
  Key key = readKey(files.keyFile);
  if (!key) return failAt(TlsStep::privateKey);
  if (X509_check_private_key(SSL_CTX_get0_certificate(ctx), key.get()) != 1) return failAt(TlsStep::keyMismatch);
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return failAt(TlsStep::privateKey);
  if (!files.clientCaFile.empty()) {
    if (SSL_CTX_load_verify_file(ctx, files.clientCaFile.c_str()) != 1) return failAt(TlsStep::clientCa);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  if (!prepareServerSessions(ctx)) return failAt(TlsStep::sessions);
  return made;
}

TlsContextResult buildClientContext(const ClientTrust& trust) {
  TlsContextResult made = newContext(TLS_client_method(), setClientSuites);
  if (!made) return made;
  SSL_CTX* ctx = made->get();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!keepClientSessions(ctx)) return failAt(TlsStep::sessions);
  if (!loadTrust(ctx, trust)) return failAt(TlsStep::trust);
  return made;
}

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
  return true;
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
  // A resumed handshake checks no certificate, so a session is offered only for the very name
  // its certificate was checked for.
  const std::string peer = checkedPeerOf(ssl);
  std::lock_guard<std::mutex> hold(kept->mu);
  if (kept->session != nullptr && kept->peer == peer && SSL_SESSION_is_resumable(kept->session) == 1) {
    SSL_set_session(ssl, kept->session);
  }
}

bool expectPeerName(SSL* ssl, const std::string& peerName) {
  if (peerName.empty()) return true;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (parseIP(peerName)) return X509_VERIFY_PARAM_set1_ip_asc(param, peerName.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, peerName.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, peerName.c_str(), peerName.size()) == 1;
}

}  // namespace tavrin::net
