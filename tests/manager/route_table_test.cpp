// The route table as a whole: every row is guarded as it says through a real server, a method no
// row has for a target is not found once signed in, targets match exactly or by whole path steps,
// nothing but the page, the sign-in and the desktop tokens answers without a session, and the
// fixed answers are exactly the rows answered on the connection's own thread.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "manager/manager_fixture.hpp"
#include "manager/manager_handler.hpp"

namespace tavrin {
namespace {

using test::Answer;
using test::Call;

// Checks the route table from two sides: with requests to a running server, and with direct calls
// of findRoute and laneOf. The first test takes its expectations from each row, so a new row is
// covered without a change here. The others compare with written lists or with the handler's fixed
// answers, so opening a row to callers without a session fails until the list says so.
// `otherMethod` gives POST for GET and GET for anything else, to ask a row's target with the
// method it does not name.
std::string otherMethod(std::string_view method) { return method == "GET" ? "POST" : "GET"; }

TEST(ManagerRouteTable, EveryRowIsGuardedAsItSays) {
  test::ManagerSide side;
  const test::SignedIn session = side.signIn();
  const std::span<const Route> routes = ManagerHandler::routes();
  auto call = [&](const std::string& method, const Route& route, const test::SignedIn* with) {
    return method == "GET" ? side.get(std::string(route.target), with)
                           : side.post(std::string(route.target), json::Object{}, with);
  };
  // No row's own method is sent here with both the cookie and the token. A row such as sign-out
  // therefore never runs in full, and the one session lasts for all rows.
  for (const Route& route : routes) {
    const std::string row = std::string(route.method) + " " + std::string(route.target);
    for (const std::string method : {"PUT", "DELETE", "PATCH", "HEAD"}) {
      Call refused = call(std::string(route.method), route, &session);
      // The call is built with a valid session and only its method is swapped, so the 405 is due
      // to the method alone.
      refused.method = method;
      EXPECT_EQ(side.send(refused).status, 405) << method << " on " << row;
    }
    Call options = call(std::string(route.method), route, &session);
    options.method = "OPTIONS";
    EXPECT_EQ(side.send(options).code(), "originDenied") << row;

    Answer anonymous = side.send(call(std::string(route.method), route, nullptr));
    if (route.access == Access::session) {
      EXPECT_EQ(anonymous.status, 401) << row;
      EXPECT_EQ(anonymous.code(), "authenticationRequired") << row;
    } else {
      // Such a row may still refuse an empty request for its own reasons, so only the code for a
      // missing session is ruled out.
      EXPECT_NE(anonymous.code(), "authenticationRequired") << row << ": " << anonymous.body;
    }
    if (route.access == Access::session && route.method == "POST") {
      Call withoutToken = call("POST", route, nullptr);
      // Adding back just the cookie leaves the token as the one thing missing, which tells 403
      // from the 401 above.
      withoutToken.headers.emplace_back("Cookie", session.cookie);
      Answer refused = side.send(withoutToken);
      EXPECT_EQ(refused.status, 403) << row;
      EXPECT_EQ(refused.code(), "csrfDenied") << row;
    }

    const std::string other = otherMethod(route.method);
    // Asking findRoute instead of comparing rows allows for prefix matches. For the row POST
    // /api/desktop/control the other method is GET, which reaches the /api/desktop row, so no 404
    // is expected there. The request carries the session because without one the answer would be
    // 401.
    if (findRoute(routes, other, route.target) == nullptr) {
      Answer missing = side.send(call(other, route, &session));
      EXPECT_EQ(missing.status, 404) << other << " on " << row << ": " << missing.body;
      EXPECT_EQ(missing.body, R"({"error":"notFound","message":"接口不存在。"})") << other << " on " << row;
    }
  }
}

TEST(ManagerRouteTable, TargetsMatchExactlyOrByWholePathSteps) {
  const std::span<const Route> routes = ManagerHandler::routes();
  struct Case {
    std::string method, target;
    std::string row;  // the target of the row it reaches; "" for none
    Access access;    // what it needs: a target no row has needs a session, then is not found
  };
  // The first two cases share a target: POST finds the exact row, GET falls back to the
  // /api/desktop prefix. A prefix ends at a slash, so /api/desktopx misses, and a query is not cut
  // off, so /?x=1 misses too.
  const std::vector<Case> cases{
      {"POST", "/api/desktop/control", "/api/desktop/control", Access::localToken},
      {"GET", "/api/desktop/control", "/api/desktop", Access::session},
      {"POST", "/api/desktop/stop", "/api/desktop", Access::session},
      {"GET", "/api/desktop", "/api/desktop", Access::session},
      {"GET", "/api/desktop/a/b", "/api/desktop", Access::session},
      {"GET", "/api/desktopx", "", Access::session},
      {"GET", "/api/desktop?x=1", "", Access::session},
      {"GET", "/api/status?x=1", "", Access::session},
      {"GET", "/?x=1", "", Access::session},
      {"GET", "/api/login", "", Access::session},
      {"POST", "/api/login", "/api/login", Access::open},
      {"POST", "/", "", Access::session},
      {"GET", "/", "/", Access::open},
  };
  for (const Case& c : cases) {
    const Route* route = findRoute(routes, c.method, c.target);
    EXPECT_EQ(route == nullptr ? "" : std::string(route->target), c.row) << c.method << " " << c.target;
    EXPECT_EQ(route == nullptr ? Access::session : route->access, c.access) << c.method << " " << c.target;
  }
}

TEST(ManagerRouteTable, OnlyThePageSignInAndTheDesktopTokensAnswerWithoutASession) {
  test::ManagerSide side;
  std::set<std::pair<std::string, std::string>> expected{{"POST", "/api/login"},
                                                         {"POST", "/api/desktop/open"},
                                                         {"POST", "/api/desktop/login"},
                                                         {"POST", "/api/desktop/control"}};
  for (const FixedAnswer& fixed : side.server().handler().fixedAnswers()) expected.emplace("GET", fixed.target);
  std::set<std::pair<std::string, std::string>> open;
  for (const Route& route : ManagerHandler::routes()) {
    // Rows that need a local token count as open here as well, which is why /api/desktop/control
    // is in the expected set.
    if (route.access != Access::session) open.emplace(route.method, route.target);
  }
  EXPECT_EQ(open, expected);
}

TEST(ManagerRouteTable, TheFixedAnswersAreTheRowsOnTheConnectionsThread) {
  test::ManagerSide side;
  const std::span<const Route> routes = ManagerHandler::routes();
  std::set<std::pair<std::string_view, std::string_view>> rows;
  std::set<std::string_view> inlineTargets;
  for (const Route& route : routes) {
    // emplace reports false for a pair already present, so a second row with the same method and
    // target is caught.
    EXPECT_TRUE(rows.emplace(route.method, route.target).second) << "two rows for " << route.method << " " << route.target;
    if (route.lane == Lane::inline_) {
      EXPECT_EQ(route.method, "GET") << route.target;
      EXPECT_EQ(route.access, Access::open) << route.target;
      inlineTargets.insert(route.target);
    }
  }
  std::set<std::string_view> fixedTargets;
  for (const FixedAnswer& fixed : side.server().handler().fixedAnswers()) fixedTargets.insert(fixed.target);
  // Equality works both ways: an inline row without a fixed answer fails, and so does a fixed
  // answer without an inline row.
  EXPECT_EQ(inlineTargets, fixedTargets);

  EXPECT_EQ(laneOf(routes, "POST", "/api/login"), Lane::signIn);
  EXPECT_EQ(laneOf(routes, "POST", "/api/save"), Lane::change);
  // A request that reaches no row gets the read lane, whether its target is unknown or only its
  // method is wrong. OPTIONS and HEAD, which the first test sees refused on each row, stay inline
  // even for /api/save.
  EXPECT_EQ(laneOf(routes, "GET", "/api/unknown"), Lane::read);
  EXPECT_EQ(laneOf(routes, "POST", "/style.css"), Lane::read);
  EXPECT_EQ(laneOf(routes, "OPTIONS", "/api/save"), Lane::inline_);
  EXPECT_EQ(laneOf(routes, "HEAD", "/"), Lane::inline_);
}

}  // namespace
}  // namespace tavrin
