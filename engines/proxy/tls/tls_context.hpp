// TLS settings of the inbounds (certificate chain and key from files) and of the VLESS outbound
// (trusted roots from PEM text or the system store), on the engines' common settings: TLS 1.2
// and 1.3, and a client context that resumes its newest session.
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

}  // namespace tavrin::proxy
