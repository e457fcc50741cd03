#include "engines/forward/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "engines/common/tls_context.hpp"
#include "engines/forward/detail/tls_settings.hpp"

namespace tavrin::forward {

using namespace detail;

namespace {

Result<std::shared_ptr<TLSSettings>> baseSettings(asio::ssl::context::method method) {
  auto settings = std::make_shared<TLSSettings>(method);
  boost::system::error_code ec;
  settings->context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression, ec);
  if (ec || !engines::prepareContext(settings->context.native_handle())) {
    return failPlain("cannot set up TLS");
  }
  return settings;
}

Error fileError(const std::string& what, const std::string& path, const boost::system::error_code& ec) {
  return Error::plain(what + " " + path + ": " + ec.message());
}

}  // namespace

Result<std::shared_ptr<TLSSettings>> serverTLS(const ServerTLSConfig& tls) {
  auto settings = baseSettings(asio::ssl::context::tls_server);
  if (!settings) return settings;
  auto& ctx = (*settings)->context;
  boost::system::error_code ec;
  ctx.use_certificate_chain_file(tls.certFile, ec);
  if (ec) return fail(fileError("certificate file", tls.certFile, ec));
  ctx.use_private_key_file(tls.keyFile, asio::ssl::context::pem, ec);
  if (ec) return fail(fileError("key file", tls.keyFile, ec));
  // Loading refuses a mismatched key only when it is of the certificate's type: an RSA key beside
  // an EC certificate loads quietly, so the pair is checked on its own.
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    ERR_clear_error();
    return failPlain("key file " + tls.keyFile + " does not belong to certificate file " + tls.certFile);
  }
  if (!engines::prepareServerSessions(ctx.native_handle())) return failPlain("cannot set up TLS sessions");
  if (!tls.trustedCaFile.empty()) {
    ctx.load_verify_file(tls.trustedCaFile, ec);
    if (ec) return fail(fileError("trusted CA file", tls.trustedCaFile, ec));
    ctx.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert, ec);
    if (ec) return fail(Error::plain("cannot require client certificates"));
  }
  return settings;
}

Result<std::shared_ptr<TLSSettings>> clientTLS(const ClientTLSConfig& tls) {
  auto settings = baseSettings(asio::ssl::context::tls_client);
  if (!settings) return settings;
  auto& ctx = (*settings)->context;
  boost::system::error_code ec;
  if (tls.trustedCaFile.empty()) {
    ctx.set_default_verify_paths(ec);
  } else {
    ctx.load_verify_file(tls.trustedCaFile, ec);
  }
  if (ec) return fail(fileError("trusted CA file", tls.trustedCaFile, ec));
  ctx.set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return failPlain("cannot require a server certificate");
  if (!engines::keepClientSessions(ctx.native_handle())) return failPlain("cannot set up TLS sessions");
  return settings;
}

}  // namespace tavrin::forward
