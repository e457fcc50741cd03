// TLS contexts of the inbounds (certificate chain and key from files) and of the VLESS outbound
// (trusted roots from PEM text or the system store), built by the engines' common builder; the
// refusals name the option at fault.
#pragma once

#include <string>

#include "core/error.hpp"
#include "engines/proxy/options/options.hpp"
#include "net/tls_context.hpp"

namespace tavrin::proxy {

using net::TlsContext;

// The chain and the key must load and belong together; errors name `path` ("inbounds[0].tls").
Result<TlsContext> serverContext(const InboundTLSOptions& options, const std::string& path);
Result<TlsContext> clientContext(const OutboundTLSOptions& options, const std::string& path);

}  // namespace tavrin::proxy
