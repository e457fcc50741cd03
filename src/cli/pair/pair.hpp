// The pair command: a matching relay and connector state directory and an app client document for
// a new deployment, with freshly made credentials shared by the two sides.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/pair/pair_services.hpp"
#include "cli/program.hpp"
#include "core/error.hpp"

namespace tavrin::cli {

struct PairOptions {
  std::string Host;         // the relay's public host, as the connector and the app dial it
  std::string TLSName;      // the proxy's TLS server name
  std::string Certificate;  // path of the proxy's certificate chain (PEM)
  std::string Key;          // path of the proxy's private key (PEM)
  std::string ProxyCA;      // path of a private CA for the proxy's certificate; may be empty
  std::string Output;       // the bundle folder; must not exist yet
  std::int64_t Port = 443;  // the public proxy port
  std::vector<HomeService> Services;  // the connector's home services; none: the example one
};

// Creates the bundle and returns its absolute folder. The first failure stops it and leaves what
// was written so far; a new run needs a new folder.
Result<std::string> pair(const PairOptions& options);

struct FRPSIdentity {
  std::string certificatePEM;
  std::string privateKeyPEM;  // PKCS #8
};
// A new self-signed identity for the forwarding server, named "tavrin-frps".
Result<FRPSIdentity> selfSignedFRPS();

// The share link of the relay's app user, from a relay state directory that pair made.
Result<std::string> appShareLink(const std::string& relayDir);

// A random version-4 identifier: 36 characters, lower-case hexadecimal with hyphens.
std::string newUUID();

Result<void> pairCommand(const Program& program, const std::vector<std::string>& args);

}  // namespace tavrin::cli
