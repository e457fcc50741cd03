// A management server of a real state directory on 127.0.0.1 with a port the system picks, served
// on its own thread, plus the requests a signed-in page makes.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "manager/http_client.hpp"
#include "manager/http/manager_server.hpp"
#include "store/store.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::test {

struct ManagerSetup {
  std::string role = "relay";
  std::string dir;                 // an existing state directory; empty: a fresh one in the fixture's folder
  std::optional<json::Value> management{};  // empty: the stored document's
  ServerOptions options{};
  bool serve = true;               // run Serve on a thread of its own
};

// The management object of an HTTPS server on 127.0.0.1 (port 0) with the fixture certificate,
// imported into the store.
json::Value httpsManagement(const Store& store);

// The settings of `management` as a manager on 127.0.0.1, on a port of the system's choosing,
// runs with them; the object itself is handed on unchanged.
ManagementSettings onLoopback(const Store& store, const json::Value& management);

struct SignedIn {
  std::string cookie;  // "tvn_admin=<id>"
  std::string csrf;
};

class ManagerSide {
 public:
  explicit ManagerSide(ManagerSetup setup = {});
  ~ManagerSide();

  Store& store() { return *store_; }
  ManagerServer& server() { return *server_; }
  int port() const { return static_cast<int>(server_->port()); }
  bool tls() const { return server_->scheme() == "https"; }
  std::string origin() const { return server_->scheme() + "://127.0.0.1:" + std::to_string(server_->port()); }
  boost::asio::io_context& io() { return io_.io(); }

  // The first line of bootstrap-token.
  std::string bootstrapToken() const;
  // Signs in with the password (the bootstrap token when empty); fails the test otherwise.
  SignedIn signIn(const std::string& password = "");

  // A request as the page sends it: same origin, JSON body, and for a session its cookie and CSRF token.
  Call get(const std::string& target, const SignedIn* session = nullptr) const;
  Call post(const std::string& target, const json::Value& body, const SignedIn* session = nullptr) const;
  Answer send(const Call& call) { return fetch(port(), call, tls()); }

  // Ends the thread that runs Serve (after Close or Shutdown), returning what Serve returned.
  Result<void> joinServe();

 private:
  TempDir temp_;
  IoThreads io_{2};
  std::unique_ptr<Store> store_;
  std::unique_ptr<ManagerServer> server_;
  std::thread serving_;
  Result<void> served_;
};

}  // namespace tavrin::test
