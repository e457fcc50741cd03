// The routes of the manager, each in one row: method, target, the worker lane it runs on, what it
// needs before its handler runs, and the handler. The server picks the lane and the handler the
// route from the same row.
#pragma once

#include <span>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "manager/answers.hpp"
#include "manager/http/http_message.hpp"

namespace tavrin {

class ManagerHandler;
struct SessionAuth;

// Which requests run where: the derivations of sign-ins one at a time on their own thread, the
// changes of the state directory (each behind the store's own lock anyway) on theirs, and every
// other request on the readers, so a long apply or a storm of sign-ins never holds up status. The
// fixed answers and the methods refused outright are answered on the connection's own thread.
enum class Lane { inline_, signIn, change, read };

// What a request must carry before its handler runs, past the origin check and the body rule.
enum class Access {
  open,         // nothing more
  localToken,   // desktop mode and a loopback peer; the handler checks the token of the body
  session,      // a signed-in session, and for POST its CSRF token
};

// How the target is matched: exactly as sent (query included), or as that path and anything below it.
enum class Match { exact, family };

struct RouteCall {
  const LocaleWriter& writer;
  const Request& request;
  const json::Object& body;  // empty for GET
  const SessionAuth& session;  // empty unless the route needs a session
};

struct Route {
  std::string_view method;
  std::string_view target;
  Match match;
  Lane lane;
  Access access;
  Result<Response> (*handler)(ManagerHandler&, const RouteCall&);
};

// The route of a method and target: an exact row before a family; null when none is.
const Route* findRoute(std::span<const Route> routes, std::string_view method, std::string_view target);

// The lane of a request by the table: GET and POST by their row (the readers when none has the
// target), every other method inline.
Lane laneOf(std::span<const Route> routes, std::string_view method, std::string_view target);

}  // namespace tavrin
