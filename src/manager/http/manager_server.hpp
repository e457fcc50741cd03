// The management HTTP(S) server of one state directory: it listens on the management address (at
// most 32 connections, 16 of them from one source), optionally serves the manager-bound connections of the public TLS entry,
// and hands every request to the guards and routes of ManagerHandler. Blocking work runs on worker
// threads of its own, never on the io threads the caller gives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "handover/conn_listener.hpp"
#include "manager/auth/admin.hpp"
#include "manager/manager_handler.hpp"
#include "store/management_settings.hpp"
#include "store/store.hpp"

namespace tavrin {

// The socket limits; fields so that tests can shorten the waits.
struct ServerLimits {
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(10);   // from accept or first byte
  std::chrono::steady_clock::duration requestTimeout = std::chrono::seconds(10);  // header and body
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(180);
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(10);     // between requests
  std::size_t headerLimit = 65536;
  std::int64_t connectionLimit = 32;  // per listener
  // Per listener and source (an IPv4 address, an IPv6 /64): half the places, more than a browser
  // opens to one server, so one party never holds the door shut, while a page with the tray and a
  // few tabs behind one address still fits.
  std::int64_t perSourceLimit = 16;
};

struct ServerOptions {
  ServerLimits limits;
  Clock now = wallClock;  // the administrator's and the desktop tokens' clock
  std::string version = "dev";  // the program's version, as the desktop endpoints report it
};

class ManagerServer {
 public:
  // How long a graceful stop lets requests in flight finish.
  static constexpr std::chrono::seconds kGracefulStop{5};
  struct Impl;
  explicit ManagerServer(std::shared_ptr<Impl> impl);
  // Ends a graceful stop in progress at its deadline, closes the server and waits for its
  // connections to end; the caller's io threads must still run.
  ~ManagerServer();
  ManagerServer(const ManagerServer&) = delete;
  ManagerServer& operator=(const ManagerServer&) = delete;

  // Serves the main listener until Close or Shutdown; the closed server is a success.
  Result<void> Serve();
  // Closes the listeners and every connection at once.
  Result<void> Close();
  // Stops accepting, closes idle connections and lets requests in flight finish; whatever is
  // still open at the deadline is closed and the deadline reported.
  Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);
  // The same without waiting, safe on an io thread: Serve returns at once, and the destructor
  // (or FinishGracefulStop) gives the requests in flight until the deadline before it closes them.
  void BeginShutdown(std::chrono::steady_clock::time_point deadline);
  // Waits until the requests a graceful stop lets finish have ended, or its deadline; at once when
  // no graceful stop was begun.
  void FinishGracefulStop();

  const std::string& scheme() const;
  std::int64_t port() const;

  // Desktop child: the launch and owner tokens, and desktop.json written.
  Result<void> prepareDesktop();
  // A listener the public TLS entry feeds; served over TLS with a limit of its own.
  Result<std::shared_ptr<ConnListener>> serveFrontend(const std::string& address);

  ManagerHandler& handler();

 private:
  std::shared_ptr<Impl> impl_;
};

// Listens on the settings' endpoint, over HTTPS when they ask for it.
Result<std::unique_ptr<ManagerServer>> NewManagerServer(Store& store, const ManagementSettings& settings,
                                                        boost::asio::any_io_executor executor,
                                                        ServerOptions options = {});

}  // namespace tavrin
