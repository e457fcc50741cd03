/*
 * Turns the TLS settings of a server or client config into a context through the engines' common
 * builder. Each entry point hands over the configured paths and, on failure, translates the step
 * that failed into a message for the operator, naming the file to look at where one is involved.
 * No state is kept between calls.
 */
#include "engines/forward/tls.hpp"

namespace tavrin::forward {

using net::TlsFailure;
using net::TlsStep;

namespace {

Error fileError(const std::string& what, const std::string& path, const TlsFailure& failure) {
  return Error::plain(what + " " + path + ": " + failure.reason);
}

// The failed step alone decides which path is quoted. A key mismatch names both files, since
// either may be the wrong one, and leaves out the builder's reason.
Error serverRefusal(const TlsFailure& failure, const ServerTLSConfig& tls) {
  switch (failure.step) {
    case TlsStep::certificateChain:
      return fileError("certificate file", tls.certFile, failure);
    case TlsStep::privateKey:
      return fileError("key file", tls.keyFile, failure);
    case TlsStep::keyMismatch:
      return Error::plain("key file " + tls.keyFile + " does not belong to certificate file " + tls.certFile);
    case TlsStep::clientCa:
      return fileError("trusted CA file", tls.trustedCaFile, failure);
    case TlsStep::sessions:
      return Error::plain("cannot set up TLS sessions: " + failure.reason);
    default:
      return Error::plain("cannot set up TLS: " + failure.reason);
  }
}

Error clientRefusal(const TlsFailure& failure, const ClientTLSConfig& tls) {
  if (failure.step != TlsStep::trust) return Error::plain("cannot set up TLS: " + failure.reason);
  // An empty path means clientTLS chose the system store, so there is no file to name; the two
  // tests must stay alike.
  if (tls.trustedCaFile.empty()) return Error::plain("system's trusted certificates: " + failure.reason);
  return fileError("trusted CA file", tls.trustedCaFile, failure);
}

}  // namespace

Result<net::TlsContext> serverTLS(const ServerTLSConfig& tls) {
  auto built = net::buildServerContext({tls.certFile, tls.keyFile, tls.trustedCaFile});
  if (!built) return fail(serverRefusal(built.error(), tls));
  return std::move(*built);
}

Result<net::TlsContext> clientTLS(const ClientTLSConfig& tls) {
  auto built = net::buildClientContext(tls.trustedCaFile.empty() ? net::ClientTrust::systemStore()
                                                                      : net::ClientTrust::caFile(tls.trustedCaFile));
  if (!built) return fail(clientRefusal(built.error(), tls));
  return std::move(*built);
}

}  // namespace tavrin::forward
