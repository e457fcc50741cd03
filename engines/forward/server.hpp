// The forwarding server: accepts TLS control and work connections from clients that prove the
// token, opens the remote ports they register and joins user connections to work connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "engines/forward/options/server_config.hpp"
#include "engines/forward/service_traffic.hpp"
#include "engines/forward/settings.hpp"

namespace tavrin::forward {

class ServerImpl;

// A client logged in now.
struct ClientSession {
  std::string user;
  std::string peer;  // the address its control connection came from
  std::chrono::system_clock::time_point loggedInAt{};
};

struct ServerStatus {
  std::vector<ClientSession> clients;  // in the order they logged in
  std::string lastLoginFailure;        // the last refused login and why, empty when none
};

class Server {
 public:
  // Checks everything it can (addresses, TLS files) and opens no port.
  static Result<Server> create(ServerConfig config, EngineSettings settings = {});

  // Opens the control listener on bindAddr:bindPort. Remote ports open later, on proxyBindAddr,
  // as clients register them. Runs on the engine's own reactor threads until close().
  Result<void> start();
  // Closes every listener and connection and returns when all the server's tasks have ended.
  // Call it from any thread but the engine's own.
  void close();
  // The control port actually bound (the configured one, or the system's pick for port 0).
  int boundPort() const;
  // Takes a new log level while it runs; any thread.
  void setLogLevel(const LogConfig& log);
  // A snapshot, safe from any thread.
  ServerStatus status() const;
  // Per proxy name registered since the start, in name order, summed over the reactors now; a row
  // stays when its client goes, and carries the remote port it was last registered on. Any thread.
  std::vector<ServiceTraffic> traffic() const;
  // User connections open on its remote ports now (waiting for a work connection, or joined to
  // one); any thread.
  std::uint64_t openUserConnections() const;
  // Takes new allowPorts while it runs: a remote port they no longer admit is closed, its user
  // connections cut (their count is returned) and its client told; the others run on. Any thread
  // but the engine's own.
  std::uint64_t allowPorts(std::vector<PortRange> ports);

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();  // closes

 private:
  explicit Server(std::shared_ptr<ServerImpl> impl);
  std::shared_ptr<ServerImpl> impl_;
};

}  // namespace tavrin::forward
