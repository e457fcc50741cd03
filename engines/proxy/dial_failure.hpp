// Why a VLESS outbound's last connection to its server failed: what the proxy engine can tell a
// program in front of its SOCKS entry, whose own reply code says only "refused" or "unreachable".
#pragma once

#include <string>

namespace tavrin::proxy {

struct DialFailure {
  enum class Step {
    refused,      // the server's port refused the TCP connection
    timeout,      // no answer within the connect timeout, to the TCP connection or the TLS hello
    unreachable,  // the name or the network could not be reached (detail says which)
    tls,          // the TLS handshake failed (detail: the TLS library's reason)
    closed,       // the server closed the connection after the request without answering it
  };
  Step step = Step::unreachable;
  std::string server;  // host:port as the document names it
  std::string detail;  // the system's or the TLS library's words; empty for refused and closed
};

}  // namespace tavrin::proxy
