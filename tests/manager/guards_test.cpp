// The guards every request passes, through a real server: methods, Host and Origin, Sec-Fetch-Site,
// the body rules and the session; and the connector's LAN rule with address pairs a loopback socket
// cannot make, through the same request entry.
#include <gtest/gtest.h>

#include "engine_plan/open_store.hpp"
#include "manager/i18n/i18n_script.hpp"
#include "manager/manager_fixture.hpp"
#include "manager/manager_handler.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

using test::Answer;
using test::Call;

// Compares whole values, so a directive added to or dropped from the policy fails here. Used for
// refusals as well as for pages, since an error answer must carry the same headers.
void expectSecurityHeaders(const Answer& answer, const std::string& what) {
  EXPECT_EQ(answer.header("cache-control"), "no-store") << what;
  EXPECT_EQ(answer.header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(answer.header("referrer-policy"), "no-referrer") << what;
  EXPECT_EQ(answer.header("content-security-policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
            "frame-ancestors 'none'; base-uri 'none'; form-action 'self'")
      << what;
}

// A login body of exactly `size` bytes: a wrong password padded with blanks.
std::string loginBody(std::size_t size) {
  // The JSON text is 20 bytes, so `size` must be at least that or resize() cuts into it. Blanks
  // after a JSON value are allowed, so a padded body still parses and only its length can get it
  // refused.
  std::string body = R"({"password":"wrong"})";
  body.resize(size, ' ');
  return body;
}

// The call with a second header of a name it already carries.
Call twice(Call call, std::string name, std::string value) {
  // Appends and does not replace, so both headers are sent in this order; the cases below put the
  // foreign Host first in one and second in another.
  call.headers.emplace_back(std::move(name), std::move(value));
  return call;
}

// Takes raw text, so a body can repeat a key, which the duplicate-key cases need.
Call withBody(Call call, std::string body) {
  call.body = std::move(body);
  return call;
}

using test::with;

// Sends one request per rule over real connections and compares status and error code.
// "loginFailed" is the sign that a request got through: its Host, Origin, media type and body were
// accepted and only the password was wrong. "authenticationRequired" means that it was stopped for
// lack of a session.
TEST(ManagerGuards, EveryRequestIsAnsweredByTheRuleItBreaks) {
  test::ManagerSide side;
  const test::SignedIn session = side.signIn();
  const std::string port = std::to_string(side.port());
  const json::Value wrong = json::Object{{"password", "wrong"}};
  const Call login = side.post("/api/login", wrong);

  struct Case {
    std::string name;
    Call call;
    int status;
    std::string code;
  };
  // An empty code stands for an answer without an error. Some neighbouring rows differ in one
  // detail to show where a rule ends: a cross-site fetch is refused for the API but not for a
  // static file, and "application/json; charset=utf-8" passes while a blank before the semicolon
  // does not. In the row with the right password as a second key, a parser that kept the last
  // value would sign in, so the repeated key must be refused outright.
  const std::vector<Case> cases{
      {"static page", side.get("/"), 200, ""},
      {"root with a query is no static file", side.get("/?x=1"), 401, "authenticationRequired"},
      {"HEAD", with(side.get("/"), {}), 405, "methodNotAllowed"},
      {"PUT", Call{"PUT", "/api/config", {}, std::string("{}")}, 405, "methodNotAllowed"},
      {"OPTIONS", Call{"OPTIONS", "/api/config", {{"Origin", "http://evil.example"}}, {}}, 403, "originDenied"},
      {"empty Host, static", with(side.get("/"), {{"Host", ""}}), 403, "originDenied"},
      {"unlisted Host, static", with(side.get("/"), {{"Host", "evil.example:" + port}}), 403, "originDenied"},
      {"localhost is listed", with(side.get("/app.js"), {{"Host", "localhost:" + port}}), 200, ""},
      {"a foreign second Host, static",
       twice(with(side.get("/"), {{"Host", "127.0.0.1:" + port}}), "Host", "evil.example"), 400, "invalidRequest"},
      {"the same Host twice, with a session",
       twice(with(side.get("/api/session", &session), {{"Host", "127.0.0.1:" + port}}), "Host", "127.0.0.1:" + port),
       400, "invalidRequest"},
      {"a foreign first Host", twice(with(side.get("/"), {{"Host", "evil.example"}}), "Host", "127.0.0.1:" + port), 400,
       "invalidRequest"},
      {"foreign Origin", with(side.get("/api/session", &session), {{"Origin", "http://evil.example"}}), 403,
       "originDenied"},
      {"cross-site fetch", with(side.get("/api/session", &session), {{"Sec-Fetch-Site", "cross-site"}}), 403,
       "originDenied"},
      {"cross-site fetch of a static file", with(side.get("/"), {{"Sec-Fetch-Site", "cross-site"}}), 200, ""},
      {"same-site fetch goes on", with(side.get("/api/session", &session), {{"Sec-Fetch-Site", "same-site"}}), 200, ""},
      {"GET without Origin", side.get("/api/session", &session), 200, ""},
      {"POST without Origin",
       Call{"POST", "/api/login", {{"Content-Type", "application/json"}}, std::string(R"({"password":"x"})")}, 403,
       "originDenied"},
      {"POST from a listed Origin", login, 401, "loginFailed"},
      {"charset parameter", with(login, {{"Content-Type", "application/json; charset=utf-8"}}), 401, "loginFailed"},
      {"capital media type", with(login, {{"Content-Type", "Application/JSON"}}), 415, "invalidRequest"},
      {"blank before the semicolon", with(login, {{"Content-Type", "application/json ;charset=utf-8"}}), 415,
       "invalidRequest"},
      {"no media type", with(login, {{"Content-Type", "text/plain"}}), 415, "invalidRequest"},
      {"chunked", with(login, {{"Transfer-Encoding", "chunked"}}), 415, "invalidRequest"},
      {"262144 bytes are read", with(login, {}), 401, "loginFailed"},
      {"262145 bytes are too many", with(login, {}), 413, "invalidRequest"},
      {"empty body", with(login, {{"Content-Length", "0"}}), 413, "invalidRequest"},
      {"array body", with(login, {}), 400, "invalidRequest"},
      {"the right password as a second key",
       withBody(login, R"({"password":"wrong","password":")" + side.bootstrapToken() + R"("})"), 400,
       "invalidRequest"},
      {"a key twice deeper in the body",
       withBody(side.post("/api/validate", json::Object{}, &session), R"({"config":{"a":1,"a":1}})"), 400,
       "invalidRequest"},
      {"unknown endpoint without session", side.get("/api/nothing"), 401, "authenticationRequired"},
      {"unknown endpoint", side.get("/api/nothing", &session), 404, "notFound"},
      {"status with a query", side.get("/api/status?x=1", &session), 404, "notFound"},
      {"GET of the sign-in", side.get("/api/login", &session), 404, "notFound"},
      {"POST of the session", side.post("/api/session", json::Object{}, &session), 404, "notFound"},
      {"save without CSRF", with(side.post("/api/save", json::Object{}), {{"Cookie", session.cookie}}), 403,
       "csrfDenied"},
      {"save with a wrong CSRF", with(side.post("/api/save", json::Object{}, &session), {{"X-CSRF-Token", "x"}}), 403,
       "csrfDenied"},
      {"desktop endpoint outside desktop mode", side.post("/api/desktop/open", json::Object{}), 404, "notFound"},
  };
  // Taken by copy because the call is changed below. The special methods and bodies are chosen by
  // case name, so a row renamed in the table alone would send its unchanged call.
  for (Case c : cases) {
    if (c.name == "HEAD") c.call.method = "HEAD";
    // The framing is valid, one chunk of the five bytes {"a": and then the closing chunk, so the
    // expected 415 is about the Transfer-Encoding header and not about broken chunks.
    if (c.name == "chunked") c.call.body = std::string("5\r\n{\"a\":\r\n0\r\n\r\n");
    if (c.name == "262144 bytes are read") c.call.body = loginBody(262144);
    // One byte over the limit of 262144 (256 * 1024). The body is still valid JSON, so 413 can
    // come only from its size.
    if (c.name == "262145 bytes are too many") c.call.body = loginBody(262145);
    if (c.name == "empty body") c.call.body = std::string();
    if (c.name == "array body") c.call.body = std::string("[]");
    Answer answer = side.send(c.call);
    // Without an answer the checks below would compare empty values, so the test ends here and
    // names the case.
    ASSERT_TRUE(answer.received) << c.name;
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    // An answer to HEAD has no body, so there is no error code to read; its status and headers are
    // still checked.
    if (c.call.method != "HEAD") {
      EXPECT_EQ(answer.code(), c.code) << c.name;
    }
    if (!c.code.empty()) {
      EXPECT_EQ(answer.header("content-type"), "application/json; charset=utf-8") << c.name;
    }
    expectSecurityHeaders(answer, c.name);
  }
}

// Compares each body byte for byte with the file in the source tree. "/desktop" gives the same
// page as "/" and does so outside desktop mode too, where the desktop endpoints answer 404.
TEST(ManagerGuards, StaticAnswersAreTheFilesOfThePage) {
  test::ManagerSide side;
  struct Asset {
    std::string target, file, type;
  };
  for (const Asset& a : std::vector<Asset>{{"/", "index.html", "text/html; charset=utf-8"},
                                           {"/desktop", "index.html", "text/html; charset=utf-8"},
                                           {"/app.js", "app.js", "text/javascript; charset=utf-8"},
                                           {"/traffic.js", "traffic.js", "text/javascript; charset=utf-8"},
                                           {"/style.css", "style.css", "text/css; charset=utf-8"},
                                           {"/tvn-theme.js", "tvn-theme.js", "text/javascript; charset=utf-8"},
                                           {"/tvn-i18n.js", "tvn-i18n.js", "text/javascript; charset=utf-8"},
                                           {"/relay-icon.png", "relay-icon.png", "image/png"}}) {
    Answer answer = side.send(side.get(a.target));
    EXPECT_EQ(answer.status, 200) << a.target;
    EXPECT_EQ(answer.body, test::readFile(std::string(TAVRIN_SOURCE_DIR) + "/src/web/" + a.file)) << a.target;
    EXPECT_EQ(answer.header("content-type"), a.type) << a.target;
    expectSecurityHeaders(answer, a.target);
  }
  // This script has no source file to compare with; it is generated, so building it again must
  // give the same text.
  Answer script = side.send(side.get("/i18n.js"));
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, buildI18nScript().value());
  EXPECT_EQ(script.header("content-type"), "text/javascript; charset=utf-8");
  expectSecurityHeaders(script, "/i18n.js");
}

// Written by hand on a raw socket, because the header has to declare 40 bytes while only the 12
// bytes of {"password": follow.
TEST(ManagerGuards, ABodyShorterThanDeclaredIsInvalidJSON) {
  test::ManagerSide side;
  test::TcpClient client(side.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(side.port()) +
                          "\r\nOrigin: " + side.origin() +
                          "\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"password\":"));
  // Closes the sending side alone. The server then sees the body end 28 bytes early instead of
  // waiting for them, and the client can still read the answer.
  client.shutdownSend();
  bool ended = false;
  const std::string answer = client.readToEnd(&ended);
  // The server must also close the connection after answering; `ended` tells that from a read that
  // merely timed out or stopped.
  EXPECT_TRUE(ended);
  EXPECT_NE(answer.find("HTTP/1.1 400"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"invalidRequest\""), std::string::npos) << answer;
}

// The request entry as the server calls it, with the addresses of a connection given as values.
class HandlerAt {
 public:
  // Each member is built from the one before: the store lies in temp_, and the handler takes the
  // store and the settings read from it. The value() calls throw or abort the test's setup if a
  // step fails, so no half-built handler is used.
  HandlerAt(const std::string& role, const std::string& scheme, std::int64_t port)
      : store_(NewStore(temp_ / "state", role).value()),
        handler_(*store_,
                 readManagementSettings(*store_, *store_->revisions().load().value().at("management").object(),
                                        ListenPort::any)
                     .value(),
                 loadMessageCatalog("i18n/en/server.json").value(), "", wallClock, "dev") {
    // Must come before the first request: the accepted Host and Origin values depend on the scheme
    // and port of the listener.
    handler_.setListener(scheme, port);
  }
  // `peer` is the address the request comes from and `local` the one it reached. Without `origin`
  // no Origin header is sent at all, which is different from sending an empty one.
  Response get(const std::string& target, const std::string& host, const std::string& peer, const std::string& local,
               std::optional<std::string> origin = std::nullopt) {
    Request request{"GET", target, {{"Host", host}}, "", true, peer, local};
    if (origin) request.headers.emplace_back("Origin", *origin);
    return handler_.serveHTTP(request);
  }

 private:
  // Declared first so that it is destroyed last: the directory must outlive the store and the
  // handler that use it.
  test::TempDir temp_;
  std::unique_ptr<Store> store_;
  ManagerHandler handler_;
};

// Gives "" for a body that is not JSON, such as the page itself, which is what the cases with
// status 200 expect.
std::string codeOf(const Response& response) {
  auto value = decodeJSON(response.body);
  const json::Value* code = value ? value->find("error") : nullptr;
  return code != nullptr && code->isString() ? *code->string() : "";
}

// Both ends of the connection count: a public address as peer or as local end gives "lanOnly",
// even when the Host is a listed one.
TEST(ManagerGuards, TheConnectorAnswersOnlyTheHomeLAN) {
  HandlerAt connector("connector", "http", 8080);
  struct Case {
    std::string name, target, host, peer, local;
    std::optional<std::string> origin;
    int status;
    std::string code;
  };
  const std::vector<Case> cases{
      {"loopback on loopback", "/", "127.0.0.1:8080", "127.0.0.1", "127.0.0.1", {}, 200, ""},
      {"LAN peer on the LAN address", "/", "192.168.1.10:8080", "192.168.1.20", "192.168.1.10", {}, 200, ""},
      {"mapped LAN peer", "/", "192.168.1.10:8080", "::ffff:192.168.1.20", "192.168.1.10", {}, 200, ""},
      {"public peer on a LAN address", "/", "192.168.1.10:8080", "203.0.113.5", "192.168.1.10", {}, 403, "lanOnly"},
      {"public peer, API", "/api/session", "127.0.0.1:8080", "203.0.113.5", "127.0.0.1", {}, 403, "lanOnly"},
      {"LAN peer on a public address", "/", "198.51.100.1:8080", "192.168.1.20", "198.51.100.1", {}, 403, "lanOnly"},
      {"own LAN address, other port", "/", "192.168.1.10:8081", "192.168.1.20", "192.168.1.10", {}, 403,
       "originDenied"},
      {"unlisted host name", "/", "home.lan:8080", "192.168.1.20", "192.168.1.10", {}, 403, "originDenied"},
      {"Origin equal to the page", "/api/session", "192.168.1.10:8080", "192.168.1.20", "192.168.1.10",
       "http://192.168.1.10:8080", 401, "authenticationRequired"},
      {"listed Origin of another page", "/api/session", "127.0.0.1:8080", "127.0.0.1", "127.0.0.1",
       "http://localhost:8080", 403, "originDenied"},
  };
  for (const Case& c : cases) {
    Response response = connector.get(c.target, c.host, c.peer, c.local, c.origin);
    EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
    EXPECT_EQ(codeOf(response), c.code) << c.name;
  }
}

// Browsers leave the default port out of Host and Origin, so on https port 443 the listed name is
// "localhost" and "localhost:443" is refused. On a port such as 8080 the number belongs to the
// name.
TEST(ManagerGuards, TheDefaultPortOfTheSchemeIsLeftOut) {
  HandlerAt relay("relay", "https", 443);
  EXPECT_EQ(relay.get("/", "localhost", "127.0.0.1", "127.0.0.1").status, 200);
  EXPECT_EQ(codeOf(relay.get("/", "localhost:443", "127.0.0.1", "127.0.0.1")), "originDenied");
  // The relay has no LAN rule: a public peer reaches the page by a listed name.
  EXPECT_EQ(relay.get("/", "127.0.0.1", "203.0.113.5", "127.0.0.1").status, 200);
}

}  // namespace
}  // namespace tavrin
