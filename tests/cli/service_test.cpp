// The service commands against a staged system root, with a recording `systemctl` on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {
namespace fs = std::filesystem;

class ServiceCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() + "/run/systemd/system");
    fs::create_directories(dir_ / "bin");
    test::writeFile(dir_ / "bin/systemctl", "#!/bin/sh\necho \"$*\" >> \"" + calls() + "\"\n");
    ::chmod((dir_ / "bin/systemctl").c_str(), 0755);
  }

  std::string root() const { return dir_ / "root"; }
  std::string calls() const { return dir_ / "systemctl.log"; }
  std::string prefix() const { return root() + "/opt/tavrin-relay"; }

  test::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), test::builtProgram("cmd/tavrin-relay/tavrin-relay"));
    std::string path = (dir_ / "bin") + ":" + std::getenv("PATH");
    return test::runProcess(args, {{"TAVRIN_SYSTEM_ROOT", root()}, {"PATH", path}, {"HOME", dir_.path()}});
  }

  std::string link(const std::string& name) const { return fs::read_symlink(prefix() + "/" + name).string(); }

  test::TempDir dir_;
};

TEST_F(ServiceCommandTest, InstallUpdateRollbackUninstall) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a service needs root";
  auto first = run({"install"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  std::string firstRelease = link("current");
  EXPECT_EQ(firstRelease.rfind("releases/1.0.0-", 0), 0u) << firstRelease;
  std::string installed = prefix() + "/" + firstRelease + "/tavrin-relay";
  EXPECT_EQ(test::readFile(installed), test::readFile(test::builtProgram("cmd/tavrin-relay/tavrin-relay")));
  EXPECT_EQ(test::fileMode(installed), 0755u);
  EXPECT_FALSE(fs::exists(prefix() + "/previous"));

  std::string unit = test::readFile(root() + "/etc/systemd/system/tavrin-relay.service");
  EXPECT_NE(unit.find("ExecStart=/opt/tavrin-relay/current/tavrin-relay serve --config-dir /var/lib/tavrin-relay\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("AmbientCapabilities=CAP_NET_BIND_SERVICE\n"), std::string::npos);
  EXPECT_NE(unit.find("DynamicUser=yes\n"), std::string::npos);
  EXPECT_EQ(test::readFile(calls()), "daemon-reload\nenable tavrin-relay.service\nrestart tavrin-relay.service\n");

  // An update in the same second still gets a release folder of its own.
  auto second = run({"update"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  std::string secondRelease = link("current");
  EXPECT_NE(secondRelease, firstRelease);
  EXPECT_EQ(link("previous"), firstRelease);

  auto back = run({"rollback"});
  ASSERT_EQ(back.exitCode, 0) << back.err;
  EXPECT_EQ(link("current"), firstRelease);
  EXPECT_EQ(link("previous"), secondRelease);

  fs::create_directories(root() + "/var/lib/tavrin-relay");
  test::writeFile(root() + "/var/lib/tavrin-relay/relay.json", "{}");
  auto gone = run({"uninstall"});
  ASSERT_EQ(gone.exitCode, 0) << gone.err;
  EXPECT_FALSE(fs::exists(root() + "/etc/systemd/system/tavrin-relay.service"));
  EXPECT_TRUE(fs::exists(installed)) << "releases are kept";
  EXPECT_TRUE(fs::exists(root() + "/var/lib/tavrin-relay/relay.json")) << "configuration is kept";
  std::string log = test::readFile(calls());
  EXPECT_TRUE(log.ends_with("\nrestart tavrin-relay.service\ndisable --now tavrin-relay.service\ndaemon-reload\n")) << log;
}

TEST_F(ServiceCommandTest, Refusals) {
  struct Case {
    std::vector<std::string> args;
    bool withSystemd;
    std::string err;
  };
  const Case cases[] = {
      {{"install", "--enable-lan"}, true, "Operation failed: --enable-lan is only supported by Connector\n"},
      {{"install"}, false, "Operation failed: requires Linux, systemd and root\n"},
      {{"update", "--prefix", "/srv/tr"}, false, "Operation failed: requires Linux, systemd and root\n"},
      {{"rollback"}, false, "Operation failed: requires Linux, systemd and root\n"},
      {{"uninstall"}, false, "Operation failed: requires Linux, systemd and root\n"},
  };
  if (::geteuid() == 0) {
    fs::remove_all(root() + "/run/systemd");
    auto r = run({"rollback"});
    EXPECT_EQ(r.err, "Operation failed: requires Linux, systemd and root\n");
    fs::create_directories(root() + "/run/systemd/system");
    auto none = run({"rollback"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.err.find("no previous release"), std::string::npos) << none.err;
  }
  for (const Case& c : cases) {
    if (c.withSystemd) {
      fs::create_directories(root() + "/run/systemd/system");
    } else {
      fs::remove_all(root() + "/run/systemd");
    }
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  EXPECT_FALSE(fs::exists(prefix())) << "a refused command installs nothing";
  EXPECT_FALSE(fs::exists(calls()));
}

}  // namespace
}  // namespace tavrin
