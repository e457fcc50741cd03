// The TLS contexts of the engines and the manager's HTTPS, whichever side builds them. A server
// context holds a certificate chain and its key from files, and may require client certificates
// signed by a CA file; a client context verifies its server against the system's roots, a CA
// file or PEM text.
//
// What every context shares: TLS 1.2 or later, no renegotiation or compression, buffers given
// back when idle, read-ahead, X25519 and AES-128-GCM first. A server context takes in TLS 1.2 only
// an ephemeral key exchange with an AEAD suite (setServerSuites); a client context keeps the newest
// session its server handed out so that the next connection resumes (no certificate sent, parsed
// and verified again); and the one check of the server's name.
#pragma once

#include <openssl/ssl.h>

#include <expected>
#include <memory>
#include <string>

namespace tavrin::net {

using TlsContext = std::shared_ptr<SSL_CTX>;

// Where building a context stopped; each user words its own refusal from it.
enum class TlsStep {
  setup,             // making the context and its common settings
  certificateChain,  // reading the certificate chain file
  privateKey,        // reading the key file
  keyMismatch,       // the key is not the certificate's
  clientCa,          // reading the CA file that client certificates must be signed by
  trust,             // reading the roots a client verifies its server against
  sessions,          // setting up resumption
};

struct TlsFailure {
  TlsStep step;
  std::string reason;  // OpenSSL's, e.g. "no start line", or the system's for a file it cannot open
};

using TlsContextResult = std::expected<TlsContext, TlsFailure>;

struct ServerTlsFiles {
  std::string certificateChainFile;  // PEM: the certificate first, then its issuers
  std::string keyFile;               // PEM: the certificate's key, not encrypted
  std::string clientCaFile;          // when set, clients must present a certificate it signed
};

// The key must belong to the certificate whatever its type (loading alone lets a key of another
// type through beside the certificate).
TlsContextResult buildServerContext(const ServerTlsFiles& files);

// What a client trusts to sign its server's certificate.
struct ClientTrust {
  enum class Source { systemStore, caFile, pemText };
  Source source = Source::systemStore;
  std::string value;  // the CA file's path, or PEM text holding at least one certificate

  static ClientTrust systemStore() { return {}; }
  static ClientTrust caFile(std::string path) { return {Source::caFile, std::move(path)}; }
  static ClientTrust pemText(std::string text) { return {Source::pemText, std::move(text)}; }
};

// A client context that verifies its server and resumes its newest session; the server's name
// is checked per connection (expectPeerName).
TlsContextResult buildClientContext(const ClientTrust& trust);

// The pieces the builders above are made of, for contexts that hold their certificates otherwise.
// False when OpenSSL refuses a setting. The suites are the side's own (core/tls_groups.hpp).
bool prepareContext(SSL_CTX* context);
// A server context: one resumption ticket per connection instead of two (a client resumes with
// the newest), sessions kept in tickets, not in a cache.
bool prepareServerSessions(SSL_CTX* context);
// A client context: keeps the newest resumable session of a verified handshake.
bool keepClientSessions(SSL_CTX* context);
// Before a client handshake, after expectPeerName: offers the kept session, if the context keeps
// one made for the same peer name (a resumed handshake checks no certificate).
void offerKeptSession(SSL* ssl);

// The certificate must name `peerName`: an address as an IP entry, a name as a DNS name, where a
// wildcard stands only for a whole left-most label ("*.example.com", never "w*.example.com").
// A name, not an address, goes into the server name indication. An empty name checks nothing
// beyond the chain (a server side). False when OpenSSL refuses the name.
bool expectPeerName(SSL* ssl, const std::string& peerName);

}  // namespace tavrin::net
