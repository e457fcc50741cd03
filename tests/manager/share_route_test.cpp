// POST /api/share through a real server: the guards of every signed-in change, and the link and
// QR code of a user of a paired relay, read back by a real reader.
#include <gtest/gtest.h>

#include "core/doc_path.hpp"
#include "manager/manager_fixture.hpp"
#include "store/store_helpers.hpp"
#include "support/paired_bundle.hpp"
#include "support/qr_reader.hpp"

namespace tavrin {
namespace {

using test::Answer;
using test::Call;

using test::with;
using test::without;

class ShareRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new test::TempDir;
    bundle_ = new test::PairedBundle(test::pairInto(temp_->path(), test::PairSettings{.host = "203.0.113.9", .port = 8443}));
  }
  static void TearDownTestSuite() {
    delete bundle_;
    delete temp_;
  }
  static test::TempDir* temp_;
  static test::PairedBundle* bundle_;
};
test::TempDir* ShareRoute::temp_ = nullptr;
test::PairedBundle* ShareRoute::bundle_ = nullptr;

TEST_F(ShareRoute, GuardedLikeEveryChange) {
  test::ManagerSide side{test::ManagerSetup{.dir = bundle_->relayDir}};
  test::SignedIn session = side.signIn();
  const json::Object app{{"user", "app"}};
  struct Case {
    std::string name;
    Call call;
    int status;
    std::string code;
  };
  const std::vector<Case> cases{
      {"signed out", side.post("/api/share", app), 401, "authenticationRequired"},
      {"no CSRF token", without(side.post("/api/share", app, &session), "X-CSRF-Token"), 403, "csrfDenied"},
      {"another session's CSRF token", with(side.post("/api/share", app, &session), {{"X-CSRF-Token", std::string(43, 'A')}}),
       403, "csrfDenied"},
      {"no Origin", without(side.post("/api/share", app, &session), "Origin"), 403, "originDenied"},
      {"a foreign Origin", with(side.post("/api/share", app, &session), {{"Origin", "http://evil.example"}}), 403,
       "originDenied"},
      {"a form instead of JSON", with(side.post("/api/share", app, &session), {{"Content-Type", "text/plain"}}), 415,
       "invalidRequest"},
      // The identity must never sit in an address: reading it by GET is not offered.
      {"a GET", side.get("/api/share", &session), 404, "notFound"},
      {"a user in the query", side.post("/api/share?user=app", json::Object{}, &session), 404, "notFound"},
      {"an unknown user", side.post("/api/share", json::Object{{"user", "guest"}}, &session), 404, "unknownUser"},
      {"a name in another case", side.post("/api/share", json::Object{{"user", "App"}}, &session), 404, "unknownUser"},
      {"no user", side.post("/api/share", json::Object{}, &session), 404, "unknownUser"},
      {"a user that is not text", side.post("/api/share", json::Object{{"user", 1}}, &session), 404, "unknownUser"},
      {"signed in", side.post("/api/share", app, &session), 200, ""},
  };
  for (const Case& c : cases) {
    Answer answer = side.send(c.call);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_EQ(answer.code(), c.code) << c.name;
  }
  Answer english = side.send(with(side.post("/api/share", json::Object{{"user", "guest"}}, &session),
                                  {{"Accept-Language", "en-US"}}));
  EXPECT_EQ(*english.json().find("message"), json::Value("There’s no such user."));
}

TEST_F(ShareRoute, TheLinkOfEachUserAndItsCodeReadBack) {
  test::ManagerSide side{test::ManagerSetup{.dir = bundle_->relayDir}};
  test::SignedIn session = side.signIn();
  const json::Value app = test::parseJSON(test::readFile(bundle_->appFile));
  const std::string appId = *at(&app, {"outbound", "uuid"})->string();

  Answer answer = side.send(side.post("/api/share", json::Object{{"user", "app"}}, &session));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json::Value shared = answer.json();
  ASSERT_EQ(shared.object()->size(), 2u) << answer.body;
  const std::string link = *shared.find("link")->string();
  const std::string prefix = "vless://" + appId + "@203.0.113.9:8443?encryption=none&security=tls&sni=" + bundle_->proxyName +
                             "&type=tcp&pcs=";
  EXPECT_TRUE(link.starts_with(prefix)) << link;
  EXPECT_TRUE(link.ends_with("#app")) << link;
  // The answer is no page of its own: its SVG is markup the page places, escaped in the JSON text.
  EXPECT_EQ(answer.body.find("<svg"), std::string::npos);
  if (test::qrReadersInstalled()) {
    EXPECT_EQ(test::readQrSvg(*shared.find("svg")->string()), link);
  }

  Answer home = side.send(side.post("/api/share", json::Object{{"user", "home"}}, &session));
  ASSERT_EQ(home.status, 200) << home.body;
  const std::string homeLink = *home.json().find("link")->string();
  EXPECT_TRUE(homeLink.ends_with("#home")) << homeLink;
  EXPECT_EQ(homeLink.find(appId), std::string::npos);
}

TEST(ShareRouteOnTheConnector, HasNoUsersToShare) {
  test::ManagerSide side{test::ManagerSetup{.role = "connector", .dir = ""}};
  test::SignedIn session = side.signIn();
  Answer answer = side.send(side.post("/api/share", json::Object{{"user", "app"}}, &session));
  EXPECT_EQ(answer.status, 409) << answer.body;
  EXPECT_EQ(answer.code(), "shareUnavailable");
}

}  // namespace
}  // namespace tavrin
