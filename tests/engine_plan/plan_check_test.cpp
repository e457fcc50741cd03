// The engines read back the documents of a paired deployment; every kind of refusal carries the
// prefix of the step that found it.
#include <gtest/gtest.h>

#include <functional>

#include "engine_plan/open_store.hpp"
#include "engine_plan/plan_check.hpp"
#include "store/store_helpers.hpp"
#include "store/tls_fixture.hpp"
#include "support/paired_bundle.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

using Edit = std::function<void(json::Value&)>;

// Builds the plan from the revisions and secrets stored in the directory. If planning fails, the
// test is marked failed and an empty plan is returned, so the caller carries on without touching a
// missing value.
Plan planOf(const std::string& dir, const std::string& role) {
  auto store = NewStore(dir, role).value();
  auto plan = store->plan(json::Value(store->revisions().load().value()), store->secrets().values().value());
  EXPECT_TRUE(plan) << (plan ? "" : plan.error().text());
  return plan ? *plan : Plan{};
}

// Parses, edits the tree and encodes it again, so the result is still well-formed JSON and a
// refusal is about its content, not its syntax.
std::string edited(const std::string& document, const Edit& edit) {
  json::Value value = test::parseJSON(document);
  edit(value);
  return encodeCompact(value, false).value();
}

TEST(CheckPlan, EachStepNamesItselfInItsRefusal) {
  test::TempDir temp;
  auto bundle = test::pairInto(temp.path());
  const Plan relay = planOf(bundle.relayDir, "relay");
  const Plan connector = planOf(bundle.connectorDir, "connector");
  // Both untouched plans must pass first; otherwise a refusal below could not be put down to the
  // edit.
  EXPECT_TRUE(checkPlan(relay));
  EXPECT_TRUE(checkPlan(connector));

  // This file and the next really exist, so the refusals that use them concern what the files
  // hold, not a path that cannot be found.
  const std::string otherKey = temp / "other.key";
  test::writeFile(otherKey, test::tlsFixture().rsaKey);
  const std::string notACertificate = temp / "plain.txt";
  test::writeFile(notACertificate, "no certificate here\n");

  struct Case {
    const char* what;
    // A reference to one of the two plans above, which therefore have to outlive the table.
    const Plan& base;
    bool proxyDocument;  // which document the edit changes
    Edit edit;
    std::string prefix;
  };
  const Case cases[] = {
      {"unknown key in the proxy document", relay, true,
       [](json::Value& d) { (*d.object())["extra"] = true; }, "sing-box options: "},
      {"proxy key of another certificate", relay, true,
       [&](json::Value& d) {
         (*(*d.find("inbounds")->array())[0].find("tls")->object())["key_path"] = otherKey;
       },
       "sing-box check: "},
      {"unknown key in the server document", relay, false,
       [](json::Value& d) { (*d.object())["extra"] = true; }, "frps verify: "},
      {"server key of another certificate", relay, false,
       [&](json::Value& d) { (*d.find("transport")->find("tls")->object())["keyFile"] = otherKey; }, "frps tls: "},
      {"unknown key in the client document", connector, false,
       [](json::Value& d) { (*d.object())["extra"] = true; }, "frpc verify: "},
      {"trusted CA that holds no certificate", connector, false,
       [&](json::Value& d) { (*d.find("transport")->find("tls")->object())["trustedCaFile"] = notACertificate; },
       "frpc tls: trusted CA is not a PEM certificate"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so no edit carries over into the next one.
    Plan plan = c.base;
    // Refers into the copy, so assigning to it below changes the plan that gets checked.
    std::string& document = c.proxyDocument ? plan.singBox : plan.frp;
    document = edited(document, c.edit);
    // Edited text has no effect until it is read again into engine options. If reading already
    // refuses, the check is skipped and that refusal is kept, so a prefix may come from either
    // call.
    auto checked = readEngineOptions(plan);
    if (checked) checked = checkPlan(plan);
    ASSERT_FALSE(checked) << c.what;
    EXPECT_TRUE(checked.error().text().starts_with(c.prefix)) << c.what << ": " << checked.error().text();
  }
}

// The documents are read once, when the plan is made: the check works on what was read then, so
// text changed afterwards is never looked at.
TEST(CheckPlan, UsesTheOptionsReadWhenThePlanWasMade) {
  test::TempDir temp;
  auto bundle = test::pairInto(temp.path());
  for (const auto& [dir, role] : {std::pair{bundle.relayDir, "relay"}, std::pair{bundle.connectorDir, "connector"}}) {
    Plan plan = planOf(dir, role);
    // Not valid JSON, so looking at the text again would fail. A pass shows that the options
    // already held by the plan were used.
    plan.singBox = "{broken";
    plan.frp = "{broken";
    auto checked = checkPlan(plan);
    EXPECT_TRUE(checked) << role << ": " << checked.error().text();
  }
  // A plan that was never read has nothing to check.
  Plan unread;
  // Knowing the role is not enough: without engine options the check must refuse, not pass for
  // want of anything to look at.
  unread.role = Role::relay;
  EXPECT_FALSE(checkPlan(unread));
}

}  // namespace
}  // namespace tavrin
