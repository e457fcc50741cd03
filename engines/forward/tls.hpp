// TLS settings of the two sides, built from the documents' files. The settings type is opaque
// here so that callers need none of the TLS headers.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "engines/forward/options/client_config.hpp"
#include "engines/forward/options/server_config.hpp"

namespace tavrin::forward {

struct TLSSettings;  // defined in detail/tls_settings.hpp

// TLS 1.2 or later with the certificate chain of certFile and the key of keyFile (which must
// match); with trustedCaFile, clients must present a certificate signed by it. An unreadable or
// unusable file is an error naming it. Reads the files and nothing else.
Result<std::shared_ptr<TLSSettings>> serverTLS(const ServerTLSConfig& tls);

// TLS 1.2 or later, the server's certificate verified against trustedCaFile (or the system's
// roots when none is named); the name is checked per connection against serverName.
Result<std::shared_ptr<TLSSettings>> clientTLS(const ClientTLSConfig& tls);

}  // namespace tavrin::forward
