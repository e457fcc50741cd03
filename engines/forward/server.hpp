// The forwarding server: accepts TLS control and work connections from clients that prove the
// token, opens the remote ports they register and joins user connections to work connections.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "engines/forward/options/server_config.hpp"
#include "engines/forward/settings.hpp"

namespace tavrin::forward {

class ServerImpl;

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

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();  // closes

 private:
  explicit Server(std::shared_ptr<ServerImpl> impl);
  std::shared_ptr<ServerImpl> impl_;
};

}  // namespace tavrin::forward
