// TLS contexts of the two sides, built from the documents' files by the engines' common builder;
// a refusal names the file at fault.
#pragma once

#include "core/error.hpp"
#include "engines/forward/options/client_config.hpp"
#include "engines/forward/options/server_config.hpp"
#include "net/tls_context.hpp"

namespace tavrin::forward {

// TLS 1.2 or later with the certificate chain of certFile and the key of keyFile (which must
// match); with trustedCaFile, clients must present a certificate signed by it. An unreadable or
// unusable file is an error naming it. Reads the files and nothing else.
Result<net::TlsContext> serverTLS(const ServerTLSConfig& tls);

// TLS 1.2 or later, the server's certificate verified against trustedCaFile (or the system's
// roots when none is named); the name is checked per connection against serverName.
Result<net::TlsContext> clientTLS(const ClientTLSConfig& tls);

}  // namespace tavrin::forward
