// TLS settings of the inbounds (certificate chain and key from files) and of the VLESS outbound
// (trusted roots from PEM text or the system store). Both sides speak TLS 1.2 and 1.3.
#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "core/error.hpp"
#include "engines/proxy/options/options.hpp"

namespace tavrin::proxy {

using TlsContext = std::shared_ptr<SSL_CTX>;

// The chain and the key must load and belong together; errors name `path` ("inbounds[0].tls").
Result<TlsContext> serverContext(const InboundTLSOptions& options, const std::string& path);
Result<TlsContext> clientContext(const OutboundTLSOptions& options, const std::string& path);

// A client context keeps the newest session its server handed out; a new connection offers it, so
// that the handshake resumes instead of sending, parsing and verifying the certificate again.
void offerLatestSession(SSL* ssl);

}  // namespace tavrin::proxy
