// The forwarding client: logs in to the server over TLS (through the SOCKS5 proxy of proxyURL
// when one is set), registers its tcp proxies, keeps work connections ready and relays each one
// to its local service. It reconnects with capped backoff until closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "engines/forward/options/client_config.hpp"
#include "engines/forward/service_traffic.hpp"
#include "engines/forward/settings.hpp"

namespace tavrin::forward {

class ClientImpl;

struct ProxyStatus {
  std::string name;
  // "pending" (not yet answered), "running", "refused" (reason holds the server's answer) or
  // "unhealthy" (the health check took it out).
  std::string state;
  std::string reason;
};

struct ClientStatus {
  bool loggedIn = false;
  std::chrono::system_clock::time_point loggedInAt{};  // while logged in: when this login succeeded
  bool stopped = false;   // the run ended by itself (a failed first login with loginFailExit)
  std::string lastError;  // the last login or connection failure, empty when none
  std::vector<ProxyStatus> proxies;
};

class Client {
 public:
  // Reads the trusted CA file and checks the proxies; opens no connection.
  static Result<Client> create(ClientConfig config, std::vector<ProxyConfig> proxies,
                               EngineSettings settings = {});

  // Starts the login and reconnect loop on the engine's own reactor threads and returns at once.
  void start();
  // Cancels everything and returns when all the client's tasks have ended. Call it from any
  // thread but the engine's own.
  void close();
  // A snapshot, safe from any thread.
  ClientStatus status() const;
  // Per proxy in the configuration's order, summed over the reactors now; any thread.
  std::vector<ServiceTraffic> traffic() const;
  // Takes a new set of proxies while it runs, with the same client options: an unchanged one runs
  // on with its connections; one taken away or changed is taken out of the server and its open
  // connections are cut (their count is returned); a new or changed one is registered. Any
  // thread but the engine's own.
  std::uint64_t changeServices(std::vector<ProxyConfig> proxies);
  // Takes a new log level while it runs; any thread.
  void setLogLevel(const LogConfig& log);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();  // closes

 private:
  explicit Client(std::shared_ptr<ClientImpl> impl);
  std::shared_ptr<ClientImpl> impl_;
};

}  // namespace tavrin::forward
