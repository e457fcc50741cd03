// The request side of the management server: the guards every request passes, the route table
// behind them and the handlers of its rows (the desktop's in their own class). It sees plain
// Request values; the HTTP server (manager_server) feeds it.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "handover/traffic.hpp"
#include "manager/auth/admin.hpp"
#include "manager/answers.hpp"
#include "manager/desktop/desktop_endpoints.hpp"
#include "manager/guards.hpp"
#include "manager/http/http_message.hpp"
#include "manager/i18n/message_catalog.hpp"
#include "manager/route_table.hpp"
#include "store/management_settings.hpp"
#include "store/store.hpp"

namespace tavrin {

// An answer whose bytes never change once the server runs: a file of the page or the i18n script.
struct FixedAnswer {
  std::string_view target;
  Response answer;
};

class ManagerHandler {
 public:
  ManagerHandler(Store& store, ManagementSettings management, MessageCatalog catalog, std::string i18nScript,
                 Clock now, std::string version);
  ManagerHandler(const ManagerHandler&) = delete;
  ManagerHandler& operator=(const ManagerHandler&) = delete;

  // Known once the server listens; fixed before the first request.
  void setListener(std::string scheme, std::int64_t port);
  // What a saved `management` object counts as unchanged against (status and apply): the settings
  // the server runs with, unless its starter overrode them (a desktop child's loopback HTTP) and
  // names the settings it started from. Fixed before the first request.
  void compareSavedManagementWith(const json::Value& management);
  // Where GET /api/traffic reads the engines' counts; without one it answers that nothing runs.
  // Fixed before the first request.
  void setTrafficSource(TrafficSource source) { traffic_ = std::move(source); }

  // The entry of every request: language, method rules, the routes and the catch-all 500.
  Response serveHTTP(const Request& request);
  // Every route the handler answers, one row each; a request no row has needs a session and is not found.
  static std::span<const Route> routes();
  // The fixed answers, made once with the handler (so the server may serialise each once too).
  const std::vector<FixedAnswer>& fixedAnswers() const { return fixed_; }
  // The fixed answer serveHTTP would give this request (a GET of one of them past the guards);
  // null when serveHTTP must answer it.
  const FixedAnswer* fixedAnswer(const Request& request) const;

  // Desktop mode on this manager's own loopback address.
  Result<void> prepareDesktop();
  DesktopEndpoints& desktop() { return desktop_; }

  Admin& admin() { return admin_; }
  const MessageCatalog& catalog() const { return catalog_; }
  Store& store() { return store_; }
  const std::string& scheme() const { return scheme_; }
  std::int64_t port() const { return port_; }

 private:
  const FixedAnswer* fixedAt(std::string_view target) const;
  Result<Response> handle(const LocaleWriter& writer, const Request& request, bool isPost);
  // A route's handler as the table calls it: a member of this handler or of its desktop endpoints.
  template <auto member>
  static Result<Response> run(ManagerHandler& handler, const RouteCall& call);
  Result<bool> managementChanged() const;
  bool managementDiffers(const json::Object& document) const;
  bool needsPassword() const;
  std::string sessionCookie(const std::string& id) const;
  json::Object sessionAnswer(const std::string& csrf) const;

  // The handlers of the routes.
  Result<Response> fixedRoute(const RouteCall& call);
  Result<Response> signIn(const RouteCall& call);
  Result<Response> sessionRoute(const RouteCall& call);
  Result<Response> config(const RouteCall& call);
  Result<Response> recovery(const RouteCall& call);
  Result<Response> status(const RouteCall& call);
  Result<Response> traffic(const RouteCall& call);
  Result<Response> password(const RouteCall& call);
  Result<Response> logout(const RouteCall& call);
  Result<Response> recover(const RouteCall& call);
  Result<Response> importTLS(const RouteCall& call);
  Result<Response> validate(const RouteCall& call);
  Result<Response> test(const RouteCall& call);
  Result<Response> save(const RouteCall& call);
  Result<Response> apply(const RouteCall& call);
  Result<Response> restore(const RouteCall& call);
  Result<Response> share(const RouteCall& call);

  Result<Response> desktopLogin(const RouteCall& call);

  Store& store_;
  const ManagementSettings management_;
  std::string savedManagementBasis_;  // compact text of what a saved management object is compared with
  Admin admin_;
  MessageCatalog catalog_;
  std::vector<FixedAnswer> fixed_;
  std::string scheme_ = "http";
  std::int64_t port_ = 0;
  DesktopEndpoints desktop_;
  RequestGuards guards_;
  TrafficSource traffic_;
};

}  // namespace tavrin
