/*
 * Writes a plan's two documents into a folder and checks their permissions and their text.
 */
#include <gtest/gtest.h>

#include "render/rendered_output.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

TEST(WriteRendered, WritesBothDocumentsPrivately) {
  test::TempDir dir;
  Plan plan;
  plan.singBox = R"({"log":{"level":"warn"},"inbounds":[]})";
  plan.frp = R"({"bindPort":7000,"ratio":1.50})";
  // Neither folder of this path exists yet, so the parent has to be created too.
  std::string out = dir / "new/generated";
  ASSERT_TRUE(writeRendered(plan, out));
  EXPECT_EQ(test::fileMode(out), 0700u);
  EXPECT_EQ(test::fileMode(out + "/sing-box.json"), 0600u);
  EXPECT_EQ(test::fileMode(out + "/frps.json"), 0600u);
  // Keys come out sorted, and 1.50 keeps its zero, so numbers are carried over as written.
  EXPECT_EQ(test::readFile(out + "/frps.json"), "{\n  \"bindPort\": 7000,\n  \"ratio\": 1.50\n}\n");
  EXPECT_EQ(test::readFile(out + "/sing-box.json"), "{\n  \"inbounds\": [],\n  \"log\": {\n    \"level\": \"warn\"\n  }\n}\n");

  // The proxy document is still valid; the broken one alone must fail the call.
  plan.frp = "{broken";
  plan.role = Role::connector;
  EXPECT_FALSE(writeRendered(plan, dir / "other"));
}

}  // namespace
}  // namespace tavrin
