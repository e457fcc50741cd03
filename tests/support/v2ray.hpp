// Debian's v2ray as an outside VLESS peer: its JSON config written to a private folder, the program
// started on it in the background, ready once its port accepts, ended by its pid.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::test {

// The v2ray program, or empty text when it is not installed.
std::string v2rayBinary();

// Where a VLESS client goes and what it trusts there.
struct VlessServerAddress {
  std::string address;     // an IP address or a name
  int port = 0;
  std::string userId;      // the user id in its usual text form
  std::string serverName;  // SNI and the name the certificate must carry
  std::string caFile;      // PEM file of the CA trusted instead of the system's roots
};

class V2Ray {
 public:
  // Starts `v2ray -config FILE` on `config` (JSON text) and waits up to 10 s until
  // 127.0.0.1:`readyPort` accepts.
  V2Ray(const std::string& config, int readyPort);

  bool ready() const { return ready_; }
  pid_t pid() const { return process_->pid(); }
  // What it printed so far, for failure messages.
  std::string output() const;

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  bool ready_ = false;
};

// A client: a SOCKS5 inbound without authentication on 127.0.0.1:`socksPort` and a VLESS outbound
// over TLS to `server`; with `muxConcurrency` above 0, the outbound multiplexes that many streams
// in each of its connections.
std::unique_ptr<V2Ray> startV2RayClient(int socksPort, const VlessServerAddress& server, int muxConcurrency = 0);

// A server: a VLESS inbound over TLS on 127.0.0.1:`port` for one user, the certificate chain and
// key from files, and a direct outbound.
std::unique_ptr<V2Ray> startV2RayServer(int port, const std::string& userId, const std::string& certFile,
                                        const std::string& keyFile);

}  // namespace tavrin::test
