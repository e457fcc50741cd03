#include "engines/proxy/tls/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "engines/common/options.hpp"
#include "engines/common/tls_context.hpp"

namespace tavrin::proxy {

using engines::childPath;
using engines::pathError;

namespace {

// The reason of the newest OpenSSL error, e.g. "key values mismatch".
std::string opensslReason() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "unknown error";
}

TlsContext makeContext(const SSL_METHOD* method) {
  TlsContext ctx(SSL_CTX_new(method), SSL_CTX_free);
  if (ctx && !engines::prepareContext(ctx.get())) ctx.reset();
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
  if (!engines::prepareServerSessions(ctx.get())) return fail(pathError(path, "cannot set up TLS sessions: " + opensslReason()));
  return ctx;
}

Result<TlsContext> clientContext(const OutboundTLSOptions& options, const std::string& path) {
  ERR_clear_error();
  TlsContext ctx = makeContext(TLS_client_method());
  if (!ctx) return fail(pathError(path, "cannot create TLS context: " + opensslReason()));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!engines::keepClientSessions(ctx.get())) return fail(pathError(path, "cannot create TLS context: " + opensslReason()));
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

}  // namespace tavrin::proxy
