// check and render through the real program, on the relay directory of a fresh bundle.
#include <gtest/gtest.h>

#include <filesystem>

#include "store/store_helpers.hpp"
#include "support/paired_bundle.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {
namespace fs = std::filesystem;

test::ProcessResult run(const std::vector<std::string>& args, const std::string& workingDir) {
  std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", workingDir,
                                test::builtProgram("cmd/tavrin-relay/tavrin-relay")};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::runProcess(argv, {{"HOME", workingDir}});
}

TEST(CheckRender, APairedRelayPassesAndRendersIntoTheWorkingFolder) {
  test::TempDir temp;
  auto bundle = test::pairInto(temp.path());

  auto checked = run({"check", "--config-dir", bundle.relayDir}, temp.path());
  ASSERT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out, "Revision 1 passed sing-box and frps checks.\n");

  auto rendered = run({"render", "--config-dir", bundle.relayDir}, temp.path());
  ASSERT_EQ(rendered.exitCode, 0) << rendered.out << rendered.err;
  const std::string folder = fs::canonical(temp.path()).string() + "/generated";
  EXPECT_EQ(rendered.out, "Rendered revision 1 to " + folder + " (files contain credentials)\n");
  EXPECT_EQ(test::fileMode(folder), 0700u);
  for (const char* name : {"sing-box.json", "frps.json"}) {
    EXPECT_EQ(test::fileMode(folder + "/" + name), 0600u) << name;
    EXPECT_NO_THROW(test::parseJSON(test::readFile(folder + "/" + name))) << name;
  }

  // A document the rules refuse is reported with the rule's own code, not as a failed engine check.
  json::Value document = test::parseJSON(test::readFile(bundle.relayDir + "/relay.json"));
  test::setAt(document, {"frps", "bindPort"}, 0);
  test::writeFile(bundle.relayDir + "/relay.json", encodeJSON(document).value());
  auto refused = run({"check", "--config-dir", bundle.relayDir}, temp.path());
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE((refused.out + refused.err).find("invalidPort"), std::string::npos) << refused.out << refused.err;
}

// An empty path flag names the working directory, as "." does: the credential-bearing documents
// never land in the filesystem root.
TEST(CheckRender, EmptyPathFlagsNameTheWorkingDirectory) {
  test::TempDir temp;
  auto bundle = test::pairInto(temp.path());

  auto checked = run({"check", "--config-dir", ""}, bundle.relayDir);
  ASSERT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out, "Revision 1 passed sing-box and frps checks.\n");

  const std::string work = temp / "work";
  fs::create_directory(work);
  auto rendered = run({"render", "--config-dir", bundle.relayDir, "--output", ""}, work);
  ASSERT_EQ(rendered.exitCode, 0) << rendered.out << rendered.err;
  const std::string folder = fs::canonical(work).string();
  EXPECT_EQ(rendered.out, "Rendered revision 1 to " + folder + " (files contain credentials)\n");
  for (const char* name : {"sing-box.json", "frps.json"}) {
    EXPECT_EQ(test::fileMode(folder + "/" + name), 0600u) << name;
    EXPECT_FALSE(fs::exists(std::string("/") + name)) << name;
  }
}

}  // namespace
}  // namespace tavrin
