#include "engines/proxy/tls/tls_context.hpp"

#include "engines/common/options.hpp"

namespace tavrin::proxy {

using engines::childPath;
using engines::pathError;
using net::TlsFailure;
using net::TlsStep;

namespace {

Error serverRefusal(const TlsFailure& failure, const std::string& path) {
  switch (failure.step) {
    case TlsStep::certificateChain:
      return pathError(childPath(path, "certificate_path"), "cannot load certificate chain: " + failure.reason);
    case TlsStep::privateKey:
      return pathError(childPath(path, "key_path"), "cannot load private key: " + failure.reason);
    case TlsStep::keyMismatch:
      return pathError(childPath(path, "key_path"), "private key does not match the certificate");
    case TlsStep::sessions:
      return pathError(path, "cannot set up TLS sessions: " + failure.reason);
    default:
      return pathError(path, "cannot create TLS context: " + failure.reason);
  }
}

Error clientRefusal(const TlsFailure& failure, const OutboundTLSOptions& options, const std::string& path) {
  if (failure.step != TlsStep::trust) return pathError(path, "cannot create TLS context: " + failure.reason);
  if (!options.certificate.empty()) return pathError(childPath(path, "certificate"), "no PEM certificate");
  return pathError(path, "cannot load the system's trusted certificates: " + failure.reason);
}

}  // namespace

Result<TlsContext> serverContext(const InboundTLSOptions& options, const std::string& path) {
  auto built = net::buildServerContext({options.certificatePath, options.keyPath, ""});
  if (!built) return fail(serverRefusal(built.error(), path));
  return std::move(*built);
}

Result<TlsContext> clientContext(const OutboundTLSOptions& options, const std::string& path) {
  auto built = net::buildClientContext(options.certificate.empty() ? net::ClientTrust::systemStore()
                                                                       : net::ClientTrust::pemText(options.certificate));
  if (!built) return fail(clientRefusal(built.error(), options, path));
  return std::move(*built);
}

}  // namespace tavrin::proxy
