// The TLS-ALPN-01 challenge (RFC 8737) answered on the public port itself. The validation server's
// ClientHello names the domain being validated and offers ALPN "acme-tls/1" alone; it must meet a
// self-signed certificate for that name whose critical acmeIdentifier extension holds SHA-256 of
// the key authorization, and nothing else of the port. The responder keeps one such context per
// name under validation; the side that owns the port switches a matching handshake to it from
// its client-hello callback (SSL_set_SSL_CTX) and closes the connection after the handshake.
#pragma once

#include <openssl/ssl.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/tls_context.hpp"

namespace tavrin::acme {

inline constexpr std::string_view kAcmeTlsProtocol = "acme-tls/1";

// A server context holding the challenge certificate for `name` (with a key of its own) that
// selects "acme-tls/1" and refuses a client that does not offer it.
Result<net::TlsContext> challengeContext(const std::string& name, std::string_view keyAuthorization);

// What a ClientHello asks for, read from its raw extensions.
struct HelloRequest {
  std::string serverName;      // the host_name entry of server_name, empty when absent or malformed
  bool offersAcmeTls = false;  // "acme-tls/1" among the offered protocols
};
// The extensions' bodies as they are on the wire (without the extension type and length).
HelloRequest readHelloExtensions(std::string_view serverNameExtension, std::string_view alpnExtension);
// From within a client-hello callback.
HelloRequest readClientHello(SSL* ssl);

enum class HelloAnswer {
  notChallenge,    // no "acme-tls/1": the port's own handshake goes on
  answered,        // switched to the challenge; the connection carries nothing after the handshake
  noSuchChallenge  // "acme-tls/1" for a name under no validation: refuse the handshake
};

class TlsAlpnResponder {
 public:
  Result<void> add(const std::string& name, std::string_view keyAuthorization);
  void remove(const std::string& name);

  // The challenge context for a hello, or null.
  [[nodiscard]] net::TlsContext contextFor(const HelloRequest& hello) const;
  // For a client-hello callback: reads the hello and switches the connection when it is a challenge's.
  HelloAnswer answer(SSL* ssl) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, net::TlsContext, std::less<>> contexts_;  // by lower-case name
};

}  // namespace tavrin::acme
