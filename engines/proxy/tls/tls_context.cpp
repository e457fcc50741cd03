#include "engines/proxy/tls/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>

#include "core/tls_groups.hpp"
#include "engines/proxy/options/fields.hpp"

namespace tavrin::proxy {
namespace {

// The newest session a client context's server handed out, kept with the context itself.
struct LatestSession {
  std::mutex mu;
  SSL_SESSION* session = nullptr;
  ~LatestSession() {
    if (session != nullptr) SSL_SESSION_free(session);
  }
};

void freeLatestSession(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<LatestSession*>(pointer); }

int latestSessionIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeLatestSession);
  return index;
}

LatestSession* latestSessionOf(SSL* ssl) {
  return static_cast<LatestSession*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), latestSessionIndex()));
}

int keepNewSession(SSL* ssl, SSL_SESSION* session) {
  LatestSession* latest = latestSessionOf(ssl);
  if (latest == nullptr) return 0;
  std::lock_guard<std::mutex> hold(latest->mu);
  if (latest->session != nullptr) SSL_SESSION_free(latest->session);
  latest->session = session;
  return 1;  // the reference is ours now
}

// The reason of the newest OpenSSL error, e.g. "key values mismatch".
std::string opensslReason() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "unknown error";
}

TlsContext makeContext(const SSL_METHOD* method) {
  TlsContext ctx(SSL_CTX_new(method), SSL_CTX_free);
  if (!ctx) return ctx;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
  // Idle connections give their record buffers back; writes may complete in parts.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One receive takes whatever has arrived, up to four full records, instead of a record header
  // and then its body. Bytes read ahead count as buffered (SSL_has_pending), which the relay
  // checks before it waits on the socket; the larger buffer goes back, like any, when idle.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_default_read_buffer_len(ctx.get(), 4 * (SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD));
  // Every VLESS peer offers X25519; should OpenSSL refuse the list, the machine's order stays.
  (void)setKeyExchangeOrder(ctx.get());
  return ctx;
}

}  // namespace

Result<TlsContext> serverContext(const InboundTLSOptions& options, const std::string& path) {
  ERR_clear_error();
  TlsContext ctx = makeContext(TLS_server_method());
  if (!ctx) return fail(pathError(path, "cannot create TLS context: " + opensslReason()));
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), options.certificatePath.c_str()) != 1) {
    return fail(pathError(childPath(path, "certificate_path"), "cannot load certificate chain: " + opensslReason()));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), options.keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
    return fail(pathError(childPath(path, "key_path"), "cannot load private key: " + opensslReason()));
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return fail(pathError(childPath(path, "key_path"), "private key does not match the certificate"));
  }
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER);
  // One resumption ticket per connection instead of two: a client resumes with the newest one (our
  // outbound does), and every further ticket costs both sides work on every connection.
  SSL_CTX_set_num_tickets(ctx.get(), 1);
  return ctx;
}

Result<TlsContext> clientContext(const OutboundTLSOptions& options, const std::string& path) {
  ERR_clear_error();
  TlsContext ctx = makeContext(TLS_client_method());
  if (!ctx) return fail(pathError(path, "cannot create TLS context: " + opensslReason()));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  auto* latest = new LatestSession;
  if (SSL_CTX_set_ex_data(ctx.get(), latestSessionIndex(), latest) != 1) {
    delete latest;
    return fail(pathError(path, "cannot create TLS context: " + opensslReason()));
  }
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx.get(), keepNewSession);
  if (options.certificate.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return fail(pathError(path, "cannot load the system's trusted certificates: " + opensslReason()));
    }
    return ctx;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(options.certificate.data(), static_cast<int>(options.certificate.size())), BIO_free);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as an error
  if (added == 0) return fail(pathError(childPath(path, "certificate"), "no PEM certificate"));
  return ctx;
}

void offerLatestSession(SSL* ssl) {
  LatestSession* latest = latestSessionOf(ssl);
  if (latest == nullptr) return;
  std::lock_guard<std::mutex> hold(latest->mu);
  if (latest->session != nullptr && SSL_SESSION_is_resumable(latest->session) == 1) SSL_set_session(ssl, latest->session);
}

}  // namespace tavrin::proxy
