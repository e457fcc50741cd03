// The desktop child's endpoints through a real server: the launch token works once and for 60
// seconds, the owner token opens the page again and controls the child, a peer that is not on
// loopback is refused before any token is looked at, and outside desktop mode nothing answers.
#include <gtest/gtest.h>

#include <atomic>

#include "manager/manager_fixture.hpp"
#include "store/store_helpers.hpp"

namespace tavrin {
namespace {

using test::Answer;

// Reports whatever the test puts in `states`, so the desktop summary can be driven without real
// components; Restart and Stop succeed and do nothing.
struct FixedComponents final : Controller {
  ComponentStates states;
  ComponentStates Components() override { return states; }
  Result<void> Restart(const json::Object&, const Plan&) override { return {}; }
  Result<void> Stop() override { return {}; }
};

// Gives "" when the message is missing or no string, so a wrong answer fails the comparison
// instead of dereferencing null.
std::string messageOf(const Answer& answer) {
  const json::Value value = answer.json();
  const json::Value* message = value.find("message");
  return message != nullptr && message->isString() ? *message->string() : "";
}

// A manager in desktop mode whose clock moves only through advance(), so token lifetimes are
// tested without waiting. The tokens are taken from desktop.json in the store's directory, and the
// file is read again on each call, so a test sees what the server has changed in it.
class DesktopSide {
 public:
  static constexpr const char* version = "9.8.7-desktop";

  // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be used
  // in a constructor.
  DesktopSide() : side_(setup()) { EXPECT_TRUE(side_.server().prepareDesktop()); }

  test::ManagerSide& side() { return side_; }
  void advance(double seconds) { now_.store(now_.load() + seconds); }

  json::Value record() { return test::parseJSON(test::readFile(side_.store().dir().file("desktop.json"))); }
  std::string ownerToken() { return *record().find("ownerToken")->string(); }
  // Cuts the token out of the URL's fragment: "#launch=" is 8 characters, so the token starts at
  // `at + 8`. Gives "" when the record holds no launch fragment.
  std::string launchToken() {
    const std::string url = *record().find("url")->string();
    auto at = url.find("#launch=");
    return at == std::string::npos ? "" : url.substr(at + 8);
  }
  Answer call(const std::string& target, json::Object body) { return side_.send(side_.post(target, body)); }

 private:
  // The clock lambda keeps `this`, so this object must stay in place for as long as the server
  // runs.
  test::ManagerSetup setup() {
    test::ManagerSetup s;
    s.options.now = [this] { return now_.load(); };
    s.options.version = version;
    return s;
  }
  // Declared before side_ on purpose: side_ is built from setup(), whose clock reads now_, and is
  // destroyed first, so the clock outlives the server.
  std::atomic<double> now_{1.7e9};
  test::ManagerSide side_;
};

TEST(ManagerDesktop, TheLaunchTokenSignsInOnceAndFor60Seconds) {
  DesktopSide desktop;
  test::ManagerSide& side = desktop.side();
  const std::string url = *desktop.record().find("url")->string();
  EXPECT_EQ(url.substr(0, url.find('#')), side.origin() + "/desktop");
  const std::string launch = desktop.launchToken();
  ASSERT_EQ(launch.size(), 43u);
  EXPECT_EQ(desktop.ownerToken().size(), 43u);

  Answer login = desktop.call("/api/desktop/login", {{"token", launch}});
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(*login.json().find("role")->string(), "relay");
  EXPECT_EQ(*login.json().find("needsPassword"), json::Value(true));
  EXPECT_TRUE(login.header("set-cookie").ends_with("; HttpOnly; SameSite=Strict; Path=/; Max-Age=1800"));
  // The login has also taken the fragment out of the record, so the spent token no longer stands
  // in the file.
  EXPECT_EQ(*desktop.record().find("url")->string(), side.origin() + "/desktop");
  // The part before the first semicolon is the name=value pair a client sends back; the attributes
  // after it are not part of the Cookie header.
  const std::string cookie = login.header("set-cookie");
  test::SignedIn session{cookie.substr(0, cookie.find(';')), *login.json().find("csrfToken")->string()};
  Answer version = side.send(side.get("/api/desktop", &session));
  EXPECT_EQ(version.body, R"({"version":"9.8.7-desktop"})");

  Answer again = desktop.call("/api/desktop/login", {{"token", launch}});
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(messageOf(again), "Sign in with your local administrator password.");

  // The owner token gives a new launch token each time, each valid for 60 seconds from then.
  Answer opened = desktop.call("/api/desktop/open", {{"token", desktop.ownerToken()}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string fresh = *opened.json().find("token")->string();
  EXPECT_EQ(fresh.size(), 43u);
  EXPECT_NE(fresh, launch);
  // `fresh` is 61 seconds old here and refused. `reopened` is issued at that moment and used 59
  // seconds later, so it still works although 120 seconds have passed since the first open.
  desktop.advance(61);
  EXPECT_EQ(desktop.call("/api/desktop/login", {{"token", fresh}}).status, 401);
  const std::string reopened = *desktop.call("/api/desktop/open", {{"token", desktop.ownerToken()}}).json().find("token")->string();
  EXPECT_NE(reopened, fresh);
  desktop.advance(59);
  EXPECT_EQ(desktop.call("/api/desktop/login", {{"token", reopened}}).status, 200);

  // The two kinds of token are not interchangeable: a launch token does not open the page again.
  Answer wrongOwner = desktop.call("/api/desktop/open", {{"token", launch}});
  EXPECT_EQ(wrongOwner.status, 401);
  EXPECT_EQ(messageOf(wrongOwner), "Local launch authorization required.");
  // A token that is a number and no string counts as a failed authorization, 401, not as a
  // malformed request, 400.
  EXPECT_EQ(desktop.call("/api/desktop/control", {{"token", 42}, {"action", "status"}}).status, 401);
}

TEST(ManagerDesktop, APeerOffLoopbackIsRefusedBeforeAnyToken) {
  DesktopSide desktop;
  test::ManagerSide& side = desktop.side();
  ManagerHandler& handler = side.server().handler();
  // Calls the handler directly, since a loopback socket cannot show a LAN peer. Host and Origin
  // are the listener's own, so the peer address is the one thing that decides between 403 and 200.
  auto request = [&](const std::string& target, const std::string& peer, const std::string& token) {
    const std::string body = R"({"token":")" + token + R"(","action":"status"})";
    return handler.serveHTTP(Request{"POST",
                                     target,
                                     {{"Host", "127.0.0.1:" + std::to_string(side.port())},
                                      {"Origin", side.origin()},
                                      {"Content-Type", "application/json"},
                                      {"Content-Length", std::to_string(body.size())}},
                                     body,
                                     true,
                                     peer,
                                     "127.0.0.1"});
  };
  const std::string owner = desktop.ownerToken();
  for (const std::string target : {"/api/desktop/login", "/api/desktop/open", "/api/desktop/control"}) {
    // The same token goes into both requests below. The launch token works once, so the 200 after
    // the 403 shows that the refusal did not spend it.
    const std::string token = target == "/api/desktop/login" ? desktop.launchToken() : owner;
    Response refused = request(target, "192.168.1.5", token);
    EXPECT_EQ(refused.status, 403) << target;
    EXPECT_EQ(refused.body, R"({"error":"originDenied","message":"Local access required."})") << target;
    // An IPv4 loopback address mapped into IPv6 counts as loopback too.
    EXPECT_EQ(request(target, "::ffff:127.0.0.1", token).status, 200) << target;
  }
}

TEST(ManagerDesktop, TheSummaryFollowsTheComponentsAndStopEndsTheServer) {
  DesktopSide desktop;
  test::ManagerSide& side = desktop.side();
  FixedComponents components;
  const std::string owner = desktop.ownerToken();
  // Attaches the controller, or detaches it with `attached` false, before asking, so each call
  // sees just the states it was given.
  auto stateFor = [&](ComponentStates states, bool attached = true) {
    components.states = std::move(states);
    side.store().runState().setController(attached ? &components : nullptr);
    Answer answer = desktop.call("/api/desktop/control", {{"token", owner}, {"action", "status"}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(*answer.json().find("version")->string(), DesktopSide::version);
    return *answer.json().find("state")->string();
  };
  // Both components active give "ready" and a failed one gives "error"; with the forward server
  // absent, or no controller at all, the state is "unconfigured".
  EXPECT_EQ(stateFor({{Component::proxy, "active"}, {Component::forwardServer, "active"}}), "ready");
  EXPECT_EQ(stateFor({{Component::proxy, "active"}, {Component::forwardServer, "failed"}}), "error");
  EXPECT_EQ(stateFor({{Component::proxy, "active"}}), "unconfigured");
  EXPECT_EQ(stateFor({}, false), "unconfigured");
  // `components` is declared after `desktop` and so is destroyed first; the run state must not
  // keep a pointer to it.
  side.store().runState().setController(nullptr);

  Answer unknown = desktop.call("/api/desktop/control", {{"token", owner}, {"action", "reboot"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(messageOf(unknown), "Unknown desktop operation.");

  Answer stop = desktop.call("/api/desktop/control", {{"token", owner}, {"action", "stop"}});
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "{}");
  // The wait comes before the connection attempt: the answer to "stop" arrives while the server
  // may still be closing its listener.
  EXPECT_TRUE(side.joinServe());
  EXPECT_FALSE(test::TcpClient(side.port(), 1).connected());
}

TEST(ManagerDesktop, OutsideDesktopModeNothingAnswers) {
  test::ManagerSide side;
  const test::SignedIn session = side.signIn();
  // The first three calls carry no session and the last three do, and the last names no known
  // endpoint. All get the same 404, so the answer reveals neither the session nor the path.
  std::vector<Answer> answers{
      side.send(side.post("/api/desktop/open", json::Object{{"token", "x"}})),
      side.send(side.post("/api/desktop/login", json::Object{{"token", "x"}})),
      side.send(side.post("/api/desktop/control", json::Object{{"token", "x"}, {"action", "status"}})),
      side.send(side.get("/api/desktop", &session)),
      side.send(side.post("/api/desktop/stop", json::Object{}, &session)),
      side.send(side.get("/api/desktop/other", &session)),
  };
  for (const Answer& answer : answers) {
    EXPECT_EQ(answer.status, 404) << answer.body;
    EXPECT_EQ(answer.body, R"({"error":"notFound","message":"Desktop mode is not running."})");
  }
}

}  // namespace
}  // namespace tavrin
